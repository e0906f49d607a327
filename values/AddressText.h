#pragma once
// Helpers of the address text forms: digits written into a caller's buffer, and the start
// of a text loaded into vector registers for the parsers.
#include <Kel/Types.h>

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Orvan {

inline constexpr char lowerHexDigits[] = "0123456789abcdef";

// Every character's class, looked up rather than branched on: hexadecimal digits and
// separators alternate in no pattern a branch predictor could learn.
constexpr U8 colonClass = 16, dotClass = 17, otherClass = 0xFF;
struct CharClasses {
  U8 of[256];
  constexpr CharClasses() : of() {
    for (int c = 0; c < 256; ++c) of[c] = otherClass;
    for (int c = 0; c < 10; ++c) of['0' + c] = U8(c);
    for (int c = 0; c < 6; ++c) of['a' + c] = of['A' + c] = U8(10 + c);
    of[U8(':')] = colonClass;
    of[U8('.')] = dotClass;
  }
};
inline constexpr CharClasses charClasses;
inline U8 classOf(char c) noexcept { return charClasses.of[U8(c)]; }
// The decimal digits of v (no terminating zero); returns the end of what it wrote, at most
// ten characters.
inline char* decimalTextIs(char* out, U32 v) noexcept {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

#if defined(__SSE2__)
// The first min(avail, 16) bytes at p, zero-padded, read without touching a byte beyond
// them. Loads straight into the register: a copy written to memory byte-wise and read back
// as one vector stalls on store forwarding.
inline __m128i textWindow16(char const* p, size_t avail) noexcept {
  if (avail >= 16) return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
  U64 lo = 0, hi = 0;
  if (avail >= 8) {
    std::memcpy(&lo, p, 8);
    if (avail > 8) {
      std::memcpy(&hi, p + avail - 8, 8);
      hi >>= (16 - avail) * 8;
    }
  } else if (avail >= 4) {
    U32 a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + avail - 4, 4);
    lo = U64(a) | (U64(b) << ((avail - 4) * 8));
  } else {
    for (size_t i = 0; i < avail; ++i) lo |= U64(U8(p[i])) << (i * 8);
  }
  return _mm_set_epi64x(S64(hi), S64(lo));
}

#endif

}  // namespace Orvan
