#pragma once
// Integers exactly as they lie on the wire: their bytes, most significant first, so that a
// header overlay can put one at any offset of a packet and read or write it in host order
// whatever the alignment and the machine's byte order. Nothing but the bytes is stored:
// each type is its width, with alignment 1.
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Kel/ValueText.h>

#include <ostream>
#include <type_traits>

namespace Orvan {

// The scheme of every multi-byte wire integer (NetU16, NetU32, NetU64 and the 16-bit header
// fields IpChecksum, UdpPort, TcpPort): D names itself in its text with D::typeName.
template <class D, class T>
class NetBytes {
  static_assert(std::is_unsigned_v<T> && sizeof(T) >= 2);
  static constexpr unsigned n = sizeof(T);

 public:
  using ValueType = T;
  constexpr NetBytes() noexcept = default;
  // Stores ctorValue as valueIs does; it is not kept (ctorValue() reads 0).
  constexpr explicit NetBytes(T ctorValue) noexcept { valueIs(ctorValue); }

  constexpr T value() const noexcept {
    T v = 0;
    for (unsigned i = 0; i < n; ++i) v = T(v << 8 | b_[i]);
    return v;
  }
  constexpr void valueIs(T v) noexcept {
    for (unsigned i = 0; i < n; ++i) b_[i] = U8(v >> (8 * (n - 1 - i)));
  }
  static constexpr T ctorValue() noexcept { return 0; }

  constexpr U8 v0() const noexcept { return b_[0]; }
  constexpr U8 v1() const noexcept { return b_[1]; }
  constexpr U8 v2() const noexcept requires(n > 2) { return b_[2]; }
  constexpr U8 v3() const noexcept requires(n > 2) { return b_[3]; }
  constexpr U8 v4() const noexcept requires(n > 4) { return b_[4]; }
  constexpr U8 v5() const noexcept requires(n > 4) { return b_[5]; }
  constexpr U8 v6() const noexcept requires(n > 4) { return b_[6]; }
  constexpr U8 v7() const noexcept requires(n > 4) { return b_[7]; }
  constexpr void v0Is(U8 b) noexcept { b_[0] = b; }
  constexpr void v1Is(U8 b) noexcept { b_[1] = b; }
  constexpr void v2Is(U8 b) noexcept requires(n > 2) { b_[2] = b; }
  constexpr void v3Is(U8 b) noexcept requires(n > 2) { b_[3] = b; }
  constexpr void v4Is(U8 b) noexcept requires(n > 4) { b_[4] = b; }
  constexpr void v5Is(U8 b) noexcept requires(n > 4) { b_[5] = b; }
  constexpr void v6Is(U8 b) noexcept requires(n > 4) { b_[6] = b; }
  constexpr void v7Is(U8 b) noexcept requires(n > 4) { b_[7] = b; }

  // The bytes from the first on the wire: the first difference decides, which is the
  // numeric order of value().
  friend constexpr bool operator==(D const& a, D const& b) noexcept {
    for (unsigned i = 0; i < n; ++i) {
      if (a.b_[i] != b.b_[i]) return false;
    }
    return true;
  }
  friend constexpr bool operator<(D const& a, D const& b) noexcept {
    for (unsigned i = 0; i < n; ++i) {
      if (a.b_[i] != b.b_[i]) return a.b_[i] < b.b_[i];
    }
    return false;
  }
  friend constexpr bool operator<=(D const& a, D const& b) noexcept { return !(b < a); }
  friend constexpr bool operator>(D const& a, D const& b) noexcept { return !(a <= b); }
  friend constexpr bool operator>=(D const& a, D const& b) noexcept { return !(a < b); }

  // Value('Orvan::NetU16', ** {'v0': 18, 'v1': 52})
  friend Kel::String8 valueToStrep(D const& d) {
    static char const* const names[] = {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7"};
    Kel::ValueText text(D::typeName);
    for (unsigned i = 0; i < n; ++i) text.field(names[i], d.b_[i]);
    return text.str();
  }
  friend std::ostream& operator<<(std::ostream& os, D const& d) { return os << valueToStrep(d); }

 private:
  U8 b_[n] = {};
};

class NetU8 {
 public:
  constexpr NetU8() noexcept = default;
  constexpr explicit NetU8(U8 v) noexcept : value_(v) {}
  constexpr U8 value() const noexcept { return value_; }
  constexpr void valueIs(U8 v) noexcept { value_ = v; }
  friend constexpr bool operator==(NetU8 a, NetU8 b) noexcept { return a.value_ == b.value_; }
  friend constexpr auto operator<=>(NetU8 a, NetU8 b) noexcept { return a.value_ <=> b.value_; }

 private:
  U8 value_ = 0;
};

Kel::String8 valueToStrep(NetU8 v);  // the bare decimal byte
std::ostream& operator<<(std::ostream& os, NetU8 v);

class NetU16 : public NetBytes<NetU16, U16> {
 public:
  static constexpr char typeName[] = "Orvan::NetU16";
  using NetBytes::NetBytes;
};

class NetU32 : public NetBytes<NetU32, U32> {
 public:
  static constexpr char typeName[] = "Orvan::NetU32";
  using NetBytes::NetBytes;
};

class NetU64 : public NetBytes<NetU64, U64> {
 public:
  static constexpr char typeName[] = "Orvan::NetU64";
  using NetBytes::NetBytes;
};

static_assert(sizeof(NetU8) == 1 && alignof(NetU8) == 1);
static_assert(sizeof(NetU16) == 2 && alignof(NetU16) == 1);
static_assert(sizeof(NetU32) == 4 && alignof(NetU32) == 1);
static_assert(sizeof(NetU64) == 8 && alignof(NetU64) == 1);
static_assert(std::is_trivially_copyable_v<NetU64>);

}  // namespace Orvan
