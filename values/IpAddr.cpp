#include <Orvan/IpAddr.h>

#include <Kel/Exception.h>

#include <cstring>
#include <ostream>

#include "AddressText.h"

namespace Orvan {

namespace {

char const invalidIpAddr[] = "Invalid IpAddr";

inline char* octetTextIs(char* out, U32 v) noexcept {
  if (v >= 100) {
    *out++ = char('0' + v / 100);
    v %= 100;
    *out++ = char('0' + v / 10);
    *out++ = char('0' + v % 10);
  } else if (v >= 10) {
    *out++ = char('0' + v / 10);
    *out++ = char('0' + v % 10);
  } else {
    *out++ = char('0' + v);
  }
  return out;
}

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

IpAddr::IpAddr(Kel::String8 const& text) { stringValueIs(text); }

char* IpAddr::textIs(char* out) const noexcept {
  U32 v = value();
  out = octetTextIs(out, v >> 24);
  *out++ = '.';
  out = octetTextIs(out, (v >> 16) & 0xFF);
  *out++ = '.';
  out = octetTextIs(out, (v >> 8) & 0xFF);
  *out++ = '.';
  return octetTextIs(out, v & 0xFF);
}

Kel::String8 IpAddr::stringValue() const {
  char buf[textBytesMax];
  return Kel::String8(buf, size_t(textIs(buf) - buf));
}


namespace {

// The common case without a branch per character: four octets of one to three digits in
// the first 16 bytes. The window is zero-padded, so every read stays inside it and the
// padding ends any digit run. Anything else (an error, or a run of four digits or more,
// which only leading zeros make valid) is left to the digit-run reader below, so both
// paths accept exactly the same texts.
#if defined(__SSE2__)
bool quadFast(__m128i text, U32& host, size_t& used) noexcept {
  __m128i const zero = _mm_setzero_si128(), nine = _mm_set1_epi8(9);
  __m128i digit = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  __m128i isDigit = _mm_cmpeq_epi8(_mm_max_epu8(digit, nine), nine);
  U32 digits = U32(_mm_movemask_epi8(isDigit));
  U32 dots = U32(_mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('.'))));
  U32 q1 = U32(__builtin_ctz(dots | 0x10000));
  dots &= dots - 1;
  U32 q2 = U32(__builtin_ctz(dots | 0x10000));
  dots &= dots - 1;
  if (dots == 0) return false;  // fewer than three dots
  U32 q3 = U32(__builtin_ctz(dots));
  U32 len4 = U32(__builtin_ctz(~(digits >> (q3 + 1))));
  U32 below = (1u << q3) - 1;
  // Octets of one to three digits (which keeps every index inside the window), digits only
  // between the dots.
  if (q1 - 1 > 2 || q2 - q1 - 2 > 2 || q3 - q2 - 2 > 2 || len4 - 1 > 2 ||
      (digits & below) != (below & ~(1u << q1 | 1u << q2))) {
    return false;
  }
  // The value of the digit run ending at every position, all at once in 16-bit lanes: the
  // digit, ten times the one before it, a hundred times the one before that when the digit
  // between belongs to the same run. Non-digits count as zero.
  __m128i d = _mm_and_si128(digit, isDigit);
  __m128i dLo = _mm_unpacklo_epi8(d, zero), dHi = _mm_unpackhi_epi8(d, zero);
  __m128i fLo = _mm_unpacklo_epi8(isDigit, isDigit), fHi = _mm_unpackhi_epi8(isDigit, isDigit);
  auto back1 = [](__m128i lo, __m128i hi, __m128i& outHi) {
    outHi = _mm_or_si128(_mm_slli_si128(hi, 2), _mm_srli_si128(lo, 14));
    return _mm_slli_si128(lo, 2);
  };
  __m128i d1Hi, f1Hi, d2Hi;
  __m128i d1Lo = back1(dLo, dHi, d1Hi), f1Lo = back1(fLo, fHi, f1Hi);
  __m128i d2Lo = back1(d1Lo, d1Hi, d2Hi);
  __m128i ten = _mm_set1_epi16(10);
  auto runValue = [&](__m128i d0, __m128i d1, __m128i d2, __m128i f1) {
    __m128i tens = _mm_add_epi16(d1, _mm_mullo_epi16(_mm_and_si128(d2, f1), ten));
    return _mm_add_epi16(d0, _mm_mullo_epi16(tens, ten));
  };
  alignas(16) U16 v[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), runValue(dLo, d1Lo, d2Lo, f1Lo));
  _mm_store_si128(reinterpret_cast<__m128i*>(v + 8), runValue(dHi, d1Hi, d2Hi, f1Hi));
  U32 end4 = q3 + len4;
  U32 o1 = v[q1 - 1], o2 = v[q2 - 1], o3 = v[q3 - 1], o4 = v[end4];
  if ((o1 | o2 | o3 | o4) > 255) return false;
  host = o1 << 24 | o2 << 16 | o3 << 8 | o4;
  used = end4 + 1;
  return true;
}
#else
bool quadFast(char const* text, size_t avail, U32& host, size_t& used) noexcept {
  unsigned char p[20] = {};
  std::memcpy(p, text, avail < 16 ? avail : 16);
  size_t i = 0;
  U32 h = 0;
  for (int octet = 0; octet < 4; ++octet) {
    U32 d0 = U32(p[i]) - '0', d1 = U32(p[i + 1]) - '0', d2 = U32(p[i + 2]) - '0', d3 = U32(p[i + 3]) - '0';
    bool f1 = d1 < 10, f2 = d2 < 10;
    if (d0 >= 10 || (f1 && f2 && d3 < 10)) return false;
    U32 v = f1 ? (f2 ? d0 * 100 + d1 * 10 + d2 : d0 * 10 + d1) : d0;
    if (v > 255) return false;
    h = (h << 8) | v;
    i += 1 + size_t(f1) + size_t(f1 && f2);
    if (octet < 3) {
      if (p[i] != '.') return false;
      ++i;
    }
  }
  host = h;
  used = i;
  return true;
}
#endif

}  // namespace

namespace {

// The parser as written: four runs of decimal digits, each read by the framework's digit
// reader, separated by dots. Every text the fast path leaves comes here, errors included.
[[gnu::noinline]] U32 quadByDigitRuns(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end) {
  U32 host = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (position == end || *position != '.') throw Kel::RangeException(invalidIpAddr);
      ++position;
    }
    if (position == end || !isDigit(*position)) throw Kel::RangeException(invalidIpAddr);
    // dectol saturates, so a long digit run can never wrap into an accepted octet.
    U32 v = Kel::dectol(position, end);
    if (v > 255) throw Kel::RangeException(invalidIpAddr);
    host = (host << 8) | v;
  }
  return IpAddr(host).valueNbo();
}

inline U32 parseQuad(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end) {
  size_t avail = size_t(end - position);
  U32 host;
  size_t used;
#if defined(__SSE2__)
  bool fast = avail && quadFast(textWindow16(std::to_address(position), avail), host, used);
#else
  bool fast = avail && quadFast(std::to_address(position), avail, host, used);
#endif
  if (__builtin_expect(fast, 1)) {
    position += std::ptrdiff_t(used);
    return IpAddr(host).valueNbo();
  }
  return quadByDigitRuns(position, end);
}

}  // namespace

U32 sequenceToValueNbo(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end) {
  return parseQuad(position, end);
}

void IpAddr::stringValueIs(Kel::String8 const& text) {
  auto pos = text.begin();
  U32 nbo = parseQuad(pos, text.end());
  if (pos != text.end()) throw Kel::RangeException(invalidIpAddr);
  nbo_ = nbo;
}

IpAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                       IpAddr* out) {
  IpAddr a = IpAddr::fromNbo(sequenceToValueNbo(position, end));
  if (out) *out = a;
  return a;
}

std::ostream& operator<<(std::ostream& os, IpAddr const& a) {
  char buf[IpAddr::textBytesMax];
  return os.write(buf, a.textIs(buf) - buf);
}

Kel::String8 valueToStrep(IpAddr const& a) { return a.stringValue(); }

}  // namespace Orvan
