#include <Orvan/Checksum.h>

#include <Kel/Assert.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace Orvan {

namespace {

// The exact sum of the big-endian 16-bit words of at most 65535 bytes (an odd last byte
// is the high half of a final word). It stays below 2^32, so the caller's truncation of its
// running sum to 32 bits is the only one, as in the word-by-word loop.

template <class T>
inline T load(U8 const* p) noexcept {
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

template <class T>
inline T bigEndian(T x) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 8) return __builtin_bswap64(x);
    if constexpr (sizeof(T) == 4) return __builtin_bswap32(x);
  }
  return x;
}

// Eight bytes at a time in a general register: read big-endian, the four words are the
// 16-bit lanes, taken two by two into 32-bit lanes (which 65535 bytes cannot fill).
inline U64 shortSum(U8 const* p, size_t n) noexcept {
  constexpr U64 lanes = 0x0000FFFF0000FFFFull;
  U64 a = 0, b = 0;
  for (; n >= 8; p += 8, n -= 8) {
    U64 const y = bigEndian(load<U64>(p));
    a += y & lanes;
    b += (y >> 16) & lanes;
  }
  U64 sum = (a & 0xFFFFFFFF) + (a >> 32) + (b & 0xFFFFFFFF) + (b >> 32);
  if (n & 4) {
    U32 const y = bigEndian(load<U32>(p));
    sum += (y >> 16) + (y & 0xFFFF);
    p += 4;
  }
  if (n & 2) {
    sum += U32(p[0]) << 8 | p[1];
    p += 2;
  }
  if (n & 1) sum += U32(p[0]) << 8;
  return sum;
}

#if defined(__x86_64__)
// 32 bytes a round in SSE2 registers: the bytes at even offsets (the low halves of the
// little-endian 16-bit lanes) and at odd offsets are added lane by lane, widened to 32-bit
// lanes every 256 rounds before a 16-bit lane could carry; the words' sum is 256 * even + odd.
inline U64 longSum(U8 const*& p, size_t& n) noexcept {
  __m128i const lowBytes = _mm_set1_epi16(0x00FF);
  __m128i const zero = _mm_setzero_si128();
  __m128i even32 = zero, odd32 = zero;
  while (n >= 32) {
    __m128i even0 = zero, even1 = zero, odd0 = zero, odd1 = zero;
    for (size_t rounds = n / 32 < 256 ? n / 32 : 256; rounds; --rounds) {
      __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
      __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 16));
      even0 = _mm_add_epi16(even0, _mm_and_si128(a, lowBytes));
      odd0 = _mm_add_epi16(odd0, _mm_srli_epi16(a, 8));
      even1 = _mm_add_epi16(even1, _mm_and_si128(b, lowBytes));
      odd1 = _mm_add_epi16(odd1, _mm_srli_epi16(b, 8));
      p += 32;
      n -= 32;
    }
    auto widen = [&](__m128i acc, __m128i& wide) {
      wide = _mm_add_epi32(wide, _mm_unpacklo_epi16(acc, zero));
      wide = _mm_add_epi32(wide, _mm_unpackhi_epi16(acc, zero));
    };
    widen(even0, even32);
    widen(even1, even32);
    widen(odd0, odd32);
    widen(odd1, odd32);
  }
  auto total = [](__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return U64(U32(_mm_cvtsi128_si32(v)));
  };
  return (total(even32) << 8) + total(odd32);
}
#endif

__attribute__((always_inline)) inline U32 beWordSum(U8 const* p, U16 len, U32 sum) noexcept {
  size_t n = len;
  U64 words = 0;
#if defined(__x86_64__)
  if (n >= 64) words = longSum(p, n);
#endif
  words += shortSum(p, n);
  return U32(sum + words);
}

}  // namespace

U32 ipChecksumChunk(void const* data, U16 len, U32 sum) {
  KEL_ASSERT((len % 2) == 0);
  return beWordSum(static_cast<U8 const*>(data), len, sum);
}

IpChecksum ipChecksumCalc(void const* data, U16 len, U32 sum) {
  // An odd last byte counts as an even-offset byte, the high half of a zero-padded word.
  sum = beWordSum(static_cast<U8 const*>(data), len, sum);
  sum = (sum & 0xFFFF) + (sum >> 16);  // at most 0x1FFFE
  sum = (sum & 0xFFFF) + (sum >> 16);
  IpChecksum c;
  c.valueIs(U16(~sum));
  return c;
}

}  // namespace Orvan
