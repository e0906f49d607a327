#pragma once
// The pieces every protocol header overlay is declared with. The header scheme they belong
// to is described once, in Orvan/HdrWrapper.h.
#include <Kel/Ptr.h>
#include <Kel/Types.h>
#include <Orvan/NetU.h>
#include <Orvan/ValueType.h>

#include <initializer_list>
#include <cstring>
#include <type_traits>

namespace Orvan {

// A field of `width` bits whose lowest bit is bit `lo` of a host-order word of type T.
// Reading shifts and masks; writing replaces those bits only and drops the excess high
// bits of the argument. of()/in() apply the same to a container that holds the word in wire
// order (NetU8, NetU16, NetU32 and the field types of their layout), through its own
// value()/valueIs(), so the other bits of the container never change.
template <class T, unsigned lo, unsigned width>
struct Bits {
  static_assert(std::is_unsigned_v<T> && width > 0 && lo + width <= 8 * sizeof(T));
  static constexpr T mask = width == 8 * sizeof(T) ? T(~T(0)) : T((T(1) << width) - 1);

  static constexpr T get(T word) noexcept { return T((word >> lo) & mask); }
  static constexpr T set(T word, T v) noexcept { return T((word & T(~T(mask << lo))) | T((v & mask) << lo)); }
  template <class C>
  static constexpr T of(C const& c) noexcept {
    return get(T(c.value()));
  }
  template <class C>
  static constexpr void in(C& c, T v) noexcept {
    c.valueIs(decltype(c.value())(set(T(c.value()), v)));
  }
};

// A set of byte values, for the decoders that map a wire byte to the members of an
// enumeration they know: one bit test per decode.
class ByteSet {
 public:
  constexpr ByteSet(std::initializer_list<U8> members) noexcept {
    for (U8 b : members) bits_[b >> 6] |= U64(1) << (b & 63);
  }
  constexpr bool has(U8 b) const noexcept { return (bits_[b >> 6] >> (b & 63)) & 1; }

 private:
  U64 bits_[4] = {};
};

// The field macros declare in the access where they stand and leave it as they found it:
// an overlay lists its fields under `public:`, the header's bytes being no secret.

// Compile-time text "( offset_ + sizeof( <H> ) ) <= pkt_->frontBytes()": the condition a
// wrapper's binding states for its overlay.
#define ORVAN_HDR_BIND_TEXT_(H) "( offset_ + sizeof( " #H " ) ) <= pkt_->frontBytes()"

// Inside an overlay: the source unit that the binding assertion of its wrappers names (the
// header that declares the overlay) and the condition text of that assertion.
#define ORVAN_HDR_UNIT(H)                          \
  static constexpr char const* hdrUnit = __FILE__; \
  static constexpr char const* hdrBindText = ORVAN_HDR_BIND_TEXT_(H);

// A stored attribute `name` of type T (a type whose memory image is its wire image):
// name() returns it, nameIs(v) stores v unchanged.
#define ORVAN_HDR_FIELD(T, name)                         \
  constexpr T name() const noexcept { return name##_; }  \
  constexpr void name##Is(T v) noexcept { name##_ = v; } \
  T name##_{};

// A stored attribute kept in wire order as N (NetU16, NetU32) whose accessors take and
// give the host-order value.
#define ORVAN_HDR_FIELD_HOST(N, name)                                      \
  constexpr N::ValueType name() const noexcept { return name##_.value(); } \
  constexpr void name##Is(N::ValueType v) noexcept { name##_.valueIs(v); } \
  N name##_{};

// A stored attribute of type T that the header leaves in no byte order (reserved words read
// and written as they lie): kept as its bytes, with alignment 1; name() gives them as a T in
// the machine's order, nameIs(v) stores v's bytes.
#define ORVAN_HDR_FIELD_RAW(T, name)                              \
  T name() const noexcept {                                       \
    T v;                                                          \
    std::memcpy(&v, name##_, sizeof v);                           \
    return v;                                                     \
  }                                                               \
  void name##Is(T v) noexcept { std::memcpy(name##_, &v, sizeof v); } \
  U8 name##_[sizeof(T)] = {};

// Every overlay is the exact byte image of its header: its size, alignment 1, and bytes that
// may be copied as they are.
#define ORVAN_HDR_SIZE(H, bytes)                                             \
  static_assert(sizeof(H) == (bytes), #H " is not the size of its header");  \
  static_assert(alignof(H) == 1, #H " must lie at any address of a packet"); \
  static_assert(std::is_trivially_copyable_v<H>, #H " is not a byte image")

}  // namespace Orvan
