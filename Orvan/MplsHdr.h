#pragma once
// The MPLS label stack entry, a whole label stack as a value, and the experimental bits.
#include <Kel/String8.h>
#include <Orvan/HdrWrapper.h>

#include <iosfwd>

namespace Orvan {

class MplsLabelEntry : public NetBytes<MplsLabelEntry, U32> {
  using Label = Bits<U32, 12, 20>;
  using CosBits = Bits<U32, 9, 3>;
  using Bos = Bits<U32, 8, 1>;
  using Ttl = Bits<U32, 0, 8>;

 public:
  static constexpr char typeName[] = "Orvan::MplsLabelEntry";
  using NetBytes::NetBytes;
  constexpr U32 label() const noexcept { return Label::of(*this); }
  constexpr void labelIs(U32 v) noexcept { Label::in(*this, v); }
  constexpr U8 cos() const noexcept { return U8(CosBits::of(*this)); }
  constexpr void cosIs(U8 c) noexcept { CosBits::in(*this, c); }
  constexpr bool bos() const noexcept { return Bos::of(*this) != 0; }
  constexpr void bosIs(bool b) noexcept { Bos::in(*this, b); }
  constexpr U8 ttl() const noexcept { return U8(Ttl::of(*this)); }
  constexpr void ttlIs(U8 t) noexcept { Ttl::in(*this, t); }
};

class MplsHdr : public Kel::NrcPtrInterface {
 public:
  ORVAN_HDR_UNIT(MplsHdr)
  ORVAN_HDR_FIELD(MplsLabelEntry, mplsLabelEntry)

 public:
  constexpr U32 label() const noexcept { return mplsLabelEntry_.label(); }
  constexpr void labelIs(U32 v) noexcept { mplsLabelEntry_.labelIs(v); }
  constexpr U8 cos() const noexcept { return mplsLabelEntry_.cos(); }
  constexpr void cosIs(U8 c) noexcept { mplsLabelEntry_.cosIs(c); }
  constexpr bool bos() const noexcept { return mplsLabelEntry_.bos(); }
  constexpr void bosIs(bool b) noexcept { mplsLabelEntry_.bosIs(b); }
  constexpr U8 ttl() const noexcept { return mplsLabelEntry_.ttl(); }
  constexpr void ttlIs(U8 t) noexcept { mplsLabelEntry_.ttlIs(t); }
};
ORVAN_HDR_SIZE(MplsHdr, 4);

class ExperimentalBits : public RangeValueOf<ExperimentalBits, U8, 0, 7, Compare::equality> {
 public:
  static constexpr char rangeErrorText[] =
      "ExperimentalBits::value < ExperimentalBits::min or > ExperimentalBits::max not allowed";
  using RangeValueOf::RangeValueOf;
  // The whole text is one decimal number; a value beyond max is refused with the range
  // text, any other text with "Invalid ExperimentalBits". The value is kept when refused.
  void stringValueIs(Kel::String8 const& text);
};

// Reads a decimal number at position and leaves position behind it.
ExperimentalBits sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                                 ExperimentalBits* out);

// Up to 256 entries addressed by a one-byte position; a position never written, or
// deleted, holds the zero entry. size is the user's count of positions in use.
class MplsLabelStack {
 public:
  static constexpr U32 positions = 256;

  MplsLabelEntry labelEntry(U8 i) const noexcept { return entries_[i]; }
  void labelEntryIs(U8 i, MplsLabelEntry e) noexcept { entries_[i] = e; }
  // Returns the entry that was at i.
  MplsLabelEntry labelEntryDel(U8 i) noexcept;
  void labelEntryDelAll() noexcept;
  U32 size() const noexcept { return size_; }
  void sizeIs(U32 n) noexcept { size_ = n; }
  // Some entry among the first size() (at most 256) is the bottom of the stack.
  bool valid() const noexcept;

  // Every position, then size.
  friend bool operator==(MplsLabelStack const& a, MplsLabelStack const& b) noexcept;

 private:
  MplsLabelEntry entries_[positions] = {};
  U32 size_ = 0;
};

// Value('Orvan::MplsLabelStack', ** {'labelEntry': {<position>: <entry>, ...}, 'size': n}),
// listing the positions that hold a non-zero entry.
Kel::String8 valueToStrep(MplsLabelStack const& s);
std::ostream& operator<<(std::ostream& os, MplsLabelStack const& s);

class MplsHdrWrapper : public HdrWrapper<MplsHdr> {
 public:
  using HdrWrapper::HdrWrapper;

  static constexpr U32 min() noexcept { return 0; }
  static constexpr U32 max() noexcept { return 0xFFFFF; }
  static constexpr U32 null() noexcept { return 0x100000; }

  U32 label() const noexcept { return header_->label(); }
  void labelIs(U32 v) noexcept { header_->labelIs(v); }
  U8 cos() const noexcept { return header_->cos(); }
  void cosIs(U8 c) noexcept { header_->cosIs(c); }
  bool bos() const noexcept { return header_->bos(); }
  void bosIs(bool b) noexcept { header_->bosIs(b); }
  U8 ttl() const noexcept { return header_->ttl(); }
  void ttlIs(U8 t) noexcept { header_->ttlIs(t); }
};

Kel::Ptr<MplsHdrWrapper> mplsHdrWrapperFactory(Kel::Ptr<Pkt> const& pkt, U32 offset);

}  // namespace Orvan
