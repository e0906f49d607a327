#pragma once
// What the wrappers of checksummed headers share: the checksum over a message length that
// the caller gives, and the addresses of the pseudo-header summed ahead of a transport
// header. Both keep the scheme's rule: no byte beyond those the packet holds is summed.
#include <Orvan/HdrWrapper.h>

namespace Orvan {

// A wrapper of an overlay H that offers checksumU16() and computedChecksumU16(U16 length).
template <class H>
class ChecksumHdrWrapper : public HdrWrapper<H> {
 public:
  using HdrWrapper<H>::HdrWrapper;

  // What computedChecksum() gives when the length runs past the bytes held; over a message
  // whose checksum is right the computation gives 0.
  static constexpr U16 truncatedChecksum = 0xFFFF;

  U16 checksum() const noexcept { return this->header_->checksumU16(); }
  void checksumIs(U16 v) noexcept { this->header_->checksumU16Is(v); }
  // The checksum of `length` bytes from the header's start, read only when the packet
  // holds them all.
  U16 computedChecksum(U16 length) const noexcept {
    return this->holds(length) ? this->header_->computedChecksumU16(length) : truncatedChecksum;
  }
};

// The source and destination that a wrapper B puts in the pseudo-header of its checksum:
// A is IpAddr or Ip6Addr, the unspecified address until set.
template <class B, class A>
class PseudoHdrAddrs : public B {
 public:
  using B::B;

  A ipSrc() const noexcept { return ipSrc_; }
  void ipSrcIs(A const& a) noexcept { ipSrc_ = a; }
  A ipDst() const noexcept { return ipDst_; }
  void ipDstIs(A const& a) noexcept { ipDst_ = a; }

 protected:
  A ipSrc_{};
  A ipDst_{};
};

}  // namespace Orvan
