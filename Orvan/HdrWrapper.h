#pragma once
// The header scheme: how the library reads and writes protocol headers inside packets.
//
// - An overlay (EthHdr, IpHdr, ...) is the exact byte image of a header's fixed part,
//   declared with ORVAN_HDR_UNIT, ORVAN_HDR_FIELD(_HOST) and ORVAN_HDR_SIZE: alignment 1,
//   size asserted, fields typed by their wire form (NetU8..NetU32, IpAddr, EthAddr and the
//   field types below), so a forgotten byte swap cannot compile. Laid over packet bytes it
//   reads and writes them in place; default constructed it is a header to build. Sub-byte
//   fields are functions over their container (Bits<>) that never touch the other bits.
//   An overlay knows nothing of the bytes around it.
// - A field type is one host-order number (ValueOf<D, T, Compare::ordering>) or a wire-order
//   word (derived from NetU8 or NetBytes). Enumerations use ORVAN_ENUM; a decoder maps a
//   wire value to the members it knows (a switch or a ByteSet), else to the catch-all.
// - A wrapper (HdrWrapper<H>) binds one overlay to a packet at an offset from the start of
//   its first segment, keeps the packet alive and forwards the fields. Binding asserts that
//   the fixed part lies in that segment: the offset is the caller's choice, a wrong one a
//   broken precondition. Anything beyond the fixed part (options, optional fields, inner
//   headers, lengths to checksum) is sized by hostile bytes: it is reached only through
//   holds()/heldAt(), against the bytes the packet holds now; what is not held reads as 0
//   (or a value no right header gives) and is never written.
// - Wrappers are made per packet: one pooled allocation and one comparison. Nothing is
//   validated or cached; after the packet moves its bytes, call handleHeader() again.
// - Each wrapper has a factory named after it (ipHdrWrapperFactory), defined in its unit.
#include <Kel/Ptr.h>
#include <Kel/Types.h>
#include <Orvan/HdrOverlay.h>
#include <Orvan/Pkt.h>

#include <cstddef>
#include <cstdint>

namespace Orvan {

namespace HdrWrapperPool {
void* take(size_t bytes);
void give(void* block, size_t bytes) noexcept;
}  // namespace HdrWrapperPool

template <class H>
class HdrWrapper : public Kel::PtrInterface {
 public:
  using Overlay = H;

  HdrWrapper(Kel::Ptr<Pkt> const& pkt, U32 offset) : pkt_(pkt), offset_(offset) { handleHeader(); }
  HdrWrapper(HdrWrapper const&) = delete;
  HdrWrapper& operator=(HdrWrapper const&) = delete;

  Kel::Ptr<Pkt> pkt() const noexcept { return pkt_; }
  U32 offset() const noexcept { return offset_; }
  H* header() noexcept { return header_; }
  H const* header() const noexcept { return header_; }
  // Replaces the pointer without any test.
  void headerIs(H* h) noexcept { header_ = h; }

  // Binds the overlay to the first segment at offset(); a header that does not lie wholly
  // in that segment stops the process. Ending exactly at the segment's end is allowed.
  void handleHeader() {
    if (!holds(sizeof(H))) Kel::assertFailed(H::hdrUnit, __LINE__, __func__, H::hdrBindText);
    header_ = reinterpret_cast<H*>(pkt_->front() + offset_);
  }

  static void* operator new(size_t bytes) { return HdrWrapperPool::take(bytes); }
  static void operator delete(void* p, size_t bytes) noexcept { HdrWrapperPool::give(p, bytes); }

 protected:
  ~HdrWrapper() override = default;

  // For the few wrappers that bind without the size test and test each field they reach
  // instead: header() is then the start of the first segment plus offset(), whatever lies
  // there (formed without pointer arithmetic, so it may lie past the segment).
  struct Unchecked {};
  HdrWrapper(Kel::Ptr<Pkt> const& pkt, U32 offset, Unchecked) : pkt_(pkt), offset_(offset) { bindUnchecked(); }
  void bindUnchecked() noexcept {
    header_ = reinterpret_cast<H*>(reinterpret_cast<uintptr_t>(pkt_->front()) + offset_);
  }

  // Whether n bytes from the header's start lie in the packet's first segment now.
  bool holds(U64 n) const noexcept { return U64(offset_) + n <= pkt_->frontBytes(); }
  // The bytes the first segment holds from the header's start on (0 past its end).
  U32 heldBytes() const noexcept {
    U32 const front = pkt_->frontBytes();
    return front > offset_ ? front - offset_ : 0;
  }
  // The overlay X at `at` bytes from the header's start when all of it is held, else null:
  // the one way to reach bytes beyond the fixed part.
  template <class X>
  X* heldAt(U64 at) const noexcept {
    return header_ != nullptr && holds(at + sizeof(X)) ? reinterpret_cast<X*>(reinterpret_cast<U8*>(header_) + at)
                                                       : nullptr;
  }

  Kel::Ptr<Pkt> pkt_;
  U32 offset_;
  H* header_ = nullptr;
};

}  // namespace Orvan
