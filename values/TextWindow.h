#pragma once
// Loading the start of a text into vector registers for the address parsers.
#include <Kel/Types.h>

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace Orvan {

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

}  // namespace Orvan
#endif
