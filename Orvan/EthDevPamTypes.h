#pragma once
// The value types of the Ethernet-device modules: one classic BPF instruction and a whole
// filter program, each the exact image of the kernel's sock_filter and sock_fprog of this
// build so that a program goes to SO_ATTACH_FILTER as it stands, and the slot number of a
// bundle member's 129-slot packet ring.
#include <Kel/Ptr.h>
#include <Orvan/ValueType.h>

#include <linux/filter.h>

#include <cstddef>
#include <iosfwd>

namespace Orvan {

// One classic BPF instruction, in host byte order.
class SockFilter : public Kel::NrcPtrInterface {
 public:
  constexpr SockFilter() noexcept = default;
  constexpr SockFilter(U16 code, U8 jt, U8 jf, U32 k) noexcept : code_(code), jt_(jt), jf_(jf), k_(k) {}
  constexpr U16 code() const noexcept { return code_; }
  constexpr void codeIs(U16 v) noexcept { code_ = v; }
  constexpr U8 jt() const noexcept { return jt_; }
  constexpr void jtIs(U8 v) noexcept { jt_ = v; }
  constexpr U8 jf() const noexcept { return jf_; }
  constexpr void jfIs(U8 v) noexcept { jf_ = v; }
  constexpr U32 k() const noexcept { return k_; }
  constexpr void kIs(U32 v) noexcept { k_ = v; }
  friend constexpr bool operator==(SockFilter const& a, SockFilter const& b) noexcept {
    return a.code_ == b.code_ && a.jt_ == b.jt_ && a.jf_ == b.jf_ && a.k_ == b.k_;
  }

 private:
  friend struct SockFilterLayout;
  U16 code_ = 0;
  U8 jt_ = 0;
  U8 jf_ = 0;
  U32 k_ = 0;
};

// A filter program: len instructions from filter on. It does not own them: its creator keeps
// the array alive while the program may be attached. len 0 is no filter. Two programs are
// equal when they name the same array with the same length; the instructions are never
// compared, so a program changed in place behind its pointer stays equal to itself.
class SockFilterProgram {
 public:
  constexpr SockFilterProgram() noexcept = default;
  constexpr SockFilterProgram(U16 len, SockFilter* filter) noexcept : len_(len), filter_(filter) {}
  constexpr U16 len() const noexcept { return len_; }
  constexpr void lenIs(U16 v) noexcept { len_ = v; }
  constexpr SockFilter* filter() const noexcept { return filter_; }
  constexpr void filterIs(SockFilter* f) noexcept { filter_ = f; }
  friend constexpr bool operator==(SockFilterProgram const&, SockFilterProgram const&) noexcept = default;

 private:
  friend struct SockFilterLayout;
  U16 len_ = 0;
  SockFilter* filter_ = nullptr;
};

// The kernel reads both through the socket option as they lie in memory.
struct SockFilterLayout {
  static_assert(sizeof(SockFilter) == sizeof(sock_filter) && alignof(SockFilter) == alignof(sock_filter));
  static_assert(offsetof(SockFilter, code_) == offsetof(sock_filter, code));
  static_assert(offsetof(SockFilter, jt_) == offsetof(sock_filter, jt));
  static_assert(offsetof(SockFilter, jf_) == offsetof(sock_filter, jf));
  static_assert(offsetof(SockFilter, k_) == offsetof(sock_filter, k));
  static_assert(sizeof(SockFilterProgram) == sizeof(sock_fprog) && sizeof(sock_fprog) == 16);
  static_assert(offsetof(SockFilterProgram, len_) == offsetof(sock_fprog, len));
  static_assert(offsetof(SockFilterProgram, filter_) == offsetof(sock_fprog, filter));
};

// Value('Orvan::SockFilter', ** {'code': 0, 'jt': 0, 'jf': 0, 'k': 0})
Kel::String8 valueToStrep(SockFilter const& f);
std::ostream& operator<<(std::ostream& os, SockFilter const& f);
// Value('Orvan::SockFilterProgram', ** {'len': 0, 'filter': 0x0})
Kel::String8 valueToStrep(SockFilterProgram const& p);
std::ostream& operator<<(std::ostream& os, SockFilterProgram const& p);

// A slot of the bundle ring, 0..128. The sum of two indices is taken modulo 256 and never
// checked (129 and above can come out): the ring computes its next slot itself.
class PktArrayIndx : public RangeValueOf<PktArrayIndx, U8, 0, 128, Compare::ordering> {
 public:
  static constexpr char rangeErrorText[] = "PktArrayIndx::value < PktArrayIndx::min or > PktArrayIndx::max not allowed";
  static constexpr U32 slots = max + 1;

  constexpr PktArrayIndx() noexcept = default;
  // Checked before it is cut to 8 bits: 256 is refused, not slot 0.
  constexpr PktArrayIndx(U32 v) : RangeValueOf(checkedSlot(v)) {}  // NOLINT: a slot converts from its number
  // A decimal number of the range; anything else is refused and the value kept.
  explicit PktArrayIndx(Kel::String8 const& text) { stringValueIs(text); }
  void stringValueIs(Kel::String8 const& text);

  constexpr PktArrayIndx& operator+=(PktArrayIndx other) noexcept {
    ValueOf::valueIs(U8(value() + other.value()));
    return *this;
  }
  constexpr PktArrayIndx operator+(PktArrayIndx other) const noexcept {
    PktArrayIndx sum = *this;
    return sum += other;
  }
  constexpr U32 hash() const noexcept { return value(); }

 private:
  static constexpr U8 checkedSlot(U32 v) {
    if (v > max) throwRangeException(rangeErrorText);
    return U8(v);
  }
};

}  // namespace Orvan
