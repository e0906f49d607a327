#pragma once
// Byte strings: any bytes, embedded zeros allowed.
#include <Kel/Types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace Kel {

// Never deleted through std::string*: it adds no state.
class String8 : public std::string {
 public:
  using std::string::string;
  using IteratorConst = std::string::const_iterator;
  String8() = default;
  String8(std::string s) : std::string(std::move(s)) {}
  String8(char const* s) : std::string(s ? s : "") {}
  String8(std::string_view s) : std::string(s) {}
  U32 bytes() const noexcept { return U32(size()); }
  // The framework string hash: FNV-1a over the bytes, 32 bits.
  U32 hash() const noexcept;
};

using Name = String8;    // entity names
using String = String8;  // the name quoted signatures print

U32 fnv1a(void const* data, size_t len) noexcept;
inline U32 String8::hash() const noexcept { return fnv1a(data(), size()); }

namespace detail {
template <class K, class = void>
struct HasHash : std::false_type {};
template <class K>
struct HasHash<K, std::void_t<decltype(std::declval<K const&>().hash())>> : std::true_type {};
}  // namespace detail

// The hash of collection keys: k.hash() when K has one; integers and enumerations hash
// to their value; pointers (and Ptr, which has hash()) to their address.
template <class K>
struct Hash {
  size_t operator()(K const& k) const noexcept {
    if constexpr (detail::HasHash<K>::value) {
      return size_t(k.hash());
    } else if constexpr (std::is_enum_v<K>) {
      return size_t(std::underlying_type_t<K>(k));
    } else if constexpr (std::is_integral_v<K>) {
      return size_t(k);
    } else if constexpr (std::is_pointer_v<K>) {
      return std::hash<K>()(k);
    } else {
      return std::hash<K>()(k);
    }
  }
};

// Reads a run of decimal digits and leaves `it` behind it. An empty run returns 0 and does
// not move `it`. A value beyond 0xFFFFFFFF saturates there (and sets *overflowed), so no
// digit run can wrap into a small accepted number.
U32 dectol(String8::IteratorConst& it, String8::IteratorConst const& end, bool* overflowed = nullptr);

String8 format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

// Paul Hsieh's SuperFastHash, seeded with the length.
U32 paulHsiehHash(void const* data, U32 len) noexcept;

}  // namespace Kel

template <>
struct std::hash<Kel::String8> {
  size_t operator()(Kel::String8 const& s) const noexcept { return s.hash(); }
};
