#include <Orvan/Ip6Addr.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "AddressText.h"

namespace Orvan {

constinit Ip6Addr const ip6AddrZero{};
constinit Ip6Addr const ip6AddrAllNodes{0xFF020000u, 0, 0, 1};
constinit Ip6Addr const ip6AddrAllRouters{0xFF020000u, 0, 0, 2};
constinit Ip6Addr const ip6AddrAllHosts{0xFF020000u, 0, 0, 3};
constinit Ip6Addr const ip6AddrVrrp{0xFF020000u, 0, 0, 0x12};
constinit Ip6Addr const ip6AddrLoopback{0, 0, 0, 1};
constinit Ip6Addr const ip6AddrLinkLocalBase{0xFF020000u, 0, 0, 0};

namespace {

[[noreturn]] void parseError(char const* text) { throw Kel::RangeException(text); }

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// One to three decimal digits of a trailing dotted IPv4 part.
U8 decimalByte(char const*& p, char const* end) {
  U32 v = 0;
  int digits = 0;
  while (p != end && isDigit(*p)) {
    if (digits == 3) parseError("Ip6Addr: too many consecutive decimal digits");
    v = v * 10 + U32(*p - '0');
    ++digits;
    ++p;
  }
  if (digits == 0) parseError("Ip6Addr: decimal digit expected");
  if (v > 255) parseError("Ip6Addr: decimal value too large");
  return U8(v);
}

// The address is read from a copy of at most its 45 characters, zero-padded: every
// look-ahead below stays inside the copy, and the padding (no address character) ends every
// run at the address's end. No address is longer, so a text whose run of address characters
// goes on past them is refused before the copy.
constexpr size_t addrCharsMax = 45;
struct Window {
  alignas(16) char b[64];
};

// Fills the window with the n (at most 45) characters at p and zeros.
inline void windowIs(Window& w, char const* p, size_t n) noexcept {
#if defined(__SSE2__)
  for (size_t k = 0; k < 3; ++k) {
    __m128i v = n > 16 * k ? textWindow16(p + 16 * k, n - 16 * k) : _mm_setzero_si128();
    _mm_store_si128(reinterpret_cast<__m128i*>(w.b + 16 * k), v);
  }
  std::memset(w.b + 48, 0, sizeof w.b - 48);
#else
  std::memset(w.b, 0, sizeof w.b);
  std::memcpy(w.b, p, n);
#endif
}

inline U32 popcount64(U64 x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return U32((x * 0x0101010101010101ull) >> 56);
}

struct PreScan {
  U32 len;     // characters of the address
  U32 colons;  // colon units, "::" counting one
  U32 dots;    // dots after the last colon
};

#if defined(__SSE2__)
inline U32 byteMask(__m128i m) noexcept { return U32(_mm_movemask_epi8(m)); }

// The characters of the address by kind, bit i for character i, found sixteen at a time.
struct CharMasks {
  U32 len;  // characters of the address: the first one of no kind ends it
  U64 hex = 0, colon = 0, dot = 0;
  alignas(16) U8 nibble[48];  // each character's value as a hexadecimal digit, else 0
};

void charMasksIs(CharMasks& m, Window const& w) noexcept {
  for (int k = 0; k < 3; ++k) {
    __m128i v = _mm_load_si128(reinterpret_cast<__m128i const*>(w.b + 16 * k));
    __m128i digitValue = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    __m128i digit = _mm_cmpeq_epi8(_mm_max_epu8(digitValue, _mm_set1_epi8(9)), _mm_set1_epi8(9));
    __m128i alphaValue = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    __m128i alpha = _mm_cmpeq_epi8(_mm_max_epu8(alphaValue, _mm_set1_epi8(5)), _mm_set1_epi8(5));
    __m128i value = _mm_or_si128(_mm_and_si128(digit, digitValue),
                                 _mm_and_si128(alpha, _mm_add_epi8(alphaValue, _mm_set1_epi8(10))));
    _mm_store_si128(reinterpret_cast<__m128i*>(m.nibble + 16 * k), value);
    m.hex |= U64(byteMask(_mm_or_si128(digit, alpha))) << (16 * k);
    m.colon |= U64(byteMask(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')))) << (16 * k);
    m.dot |= U64(byteMask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')))) << (16 * k);
  }
  // The copy holds at most 45 characters, so a character that ends the address exists.
  m.len = U32(__builtin_ctzll(~(m.hex | m.colon | m.dot)));
  U64 inside = (U64(1) << m.len) - 1;
  m.hex &= inside;
  m.colon &= inside;
  m.dot &= inside;
}

PreScan preScan(CharMasks const& m) noexcept {
  // A run of colons pairs up from its start: its units are the colons at even offsets.
  U64 colon = m.colon;
  U64 units = colon & ~(colon << 1);
  for (U64 next; (next = units | ((units << 2) & colon & (colon << 1))) != units;) units = next;
  U32 dots = colon ? popcount64(m.dot >> (64 - __builtin_clzll(colon))) : popcount64(m.dot);
  return {m.len, popcount64(units), dots};
}

// The common form, read from the masks rather than character by character: hexadecimal
// groups of one to four digits, single colons and at most one "::", nothing else. Whatever
// this refuses (dotted forms, every error) goes to the general parser; on the texts this
// accepts, both give the same groups.
bool parseCommon(CharMasks const& m, U16 (&g)[8]) noexcept {
  U64 hex = m.hex, colon = m.colon;
  U32 len = m.len;
  if (m.dot) return false;
  U64 pairs = colon & (colon >> 1);
  if ((pairs & (pairs - 1)) || (pairs & (pairs >> 1))) return false;  // several "::", or ":::"
  bool atStart = pairs & 1, atEnd = len >= 2 && ((pairs >> (len - 2)) & 1);
  if ((colon & 1) && !atStart) return false;                      // a leading single colon
  if (!atEnd && len && ((colon >> (len - 1)) & 1)) return false;  // a trailing one
  U32 at = pairs ? U32(__builtin_ctzll(pairs)) : 64;
  U16 vals[8];
  U32 groups = 0, before = 0;
  for (U64 st = hex & ~(hex << 1); st; st &= st - 1) {
    if (groups == 8) return false;
    U32 s = U32(__builtin_ctzll(st));
    U32 digits = U32(__builtin_ctzll(~(hex >> s)));
    if (digits > 4) return false;
    U32 v = U32(m.nibble[s]) << 12 | U32(m.nibble[s + 1]) << 8 | U32(m.nibble[s + 2]) << 4 | m.nibble[s + 3];
    vals[groups++] = U16(v >> (16 - 4 * digits));
    before += s < at;
  }
  // Only groups and colon runs alternate here, so the colon units are the gaps between the
  // groups and a "::" at either end; the "::" then stands for exactly the missing groups.
  U32 units = groups - 1 + atStart + atEnd;
  if (pairs ? units > 7 : groups != 8) return false;
  U32 zeros = 8 - groups;
  for (U32 i = 0; i < groups; ++i) g[i < before ? i : i + zeros] = vals[i];
  return true;
}
#else
PreScan preScan(Window const& w) noexcept {
  U32 len = 0, colons = 0, dots = 0, run = 0;
  for (; classOf(w.b[len]) != otherClass; ++len) {
    bool colon = classOf(w.b[len]) == colonClass;
    run = colon ? run + 1 : 0;
    colons += colon & (run & 1);
    dots = colon ? 0 : dots + (classOf(w.b[len]) == dotClass);
  }
  return {len, colons, dots};
}
#endif

// One to four hexadecimal digits at p, without a branch on the digits themselves.
inline U32 hexGroup(char const*& p) {
  U32 c0 = classOf(p[0]), c1 = classOf(p[1]), c2 = classOf(p[2]), c3 = classOf(p[3]);
  U32 h0 = c0 < 16, h1 = h0 & (c1 < 16), h2 = h1 & (c2 < 16), h3 = h2 & (c3 < 16);
  U32 digits = h0 + h1 + h2 + h3;
  if (digits == 0) parseError("Ip6Addr: hex digit expected");
  if (h3 && classOf(p[4]) < 16) parseError("Ip6Addr: too many consecutive hex digits");
  U32 v = ((c0 & 15) << 12 | (c1 & 15) << 8 | (c2 & 15) << 4 | (c3 & 15)) >> (16 - 4 * digits);
  p += digits;
  return v;
}

// The parser over the address at the start of `w`: returns how many characters it read.
// Every group is written through n < 8, so no text, however built, writes a ninth group;
// reading ends once the eight are complete and what follows is left to the caller.
U32 parse(Window const& w, U16 (&g)[8]) {
  // Pre-scan, without consuming: the address ends at 45 characters or at the first one that
  // cannot belong to it; colon units and the dots after the last colon are counted.
#if defined(__SSE2__)
  CharMasks masks;
  charMasksIs(masks, w);
  if (parseCommon(masks, g)) return masks.len;
  PreScan scan = preScan(masks);
#else
  PreScan scan = preScan(w);
#endif
  bool dotted = scan.dots == 3;
  U32 colons = scan.colons + (dotted ? 1 : 0);  // the IPv4 part fills two groups
  if (colons > 7) parseError("Ip6Addr: too many colons");

  char const* const start = w.b;
  char const* const addrEnd = w.b + scan.len;
  U32 n = 0;
  bool doubleSeen = false;
  char const* p = start;
  auto zeros = [&n](U32 count) { n = n + count < 8 ? n + count : 8; };
  while (p != addrEnd && n < 8) {
    if (dotted && p != start && p[-1] == ':' && n == 6) {
      U8 b[4];
      for (int i = 0; i < 4; ++i) {
        if (i > 0) {
          if (p == addrEnd || *p != '.') parseError("Ip6Addr: expected '.'");
          ++p;
        }
        b[i] = decimalByte(p, addrEnd);
      }
      g[6] = U16(b[0] << 8 | b[1]);
      g[7] = U16(b[2] << 8 | b[3]);
      n = 8;
      break;
    }
    if (*p == ':') {
      if (p[1] == ':' && p + 1 != addrEnd) {
        if (doubleSeen) parseError("Ip6Addr: only one '::' allowed");
        doubleSeen = true;
        if (p == start) zeros(1);
        zeros(7 - colons);
        p += 2;
        if (p == addrEnd) zeros(1);
        continue;
      }
      if (p == start) parseError("Ip6Addr: leading hex digit expected");
      ++p;
      continue;
    }
    g[n++] = U16(hexGroup(p));
    if (p != addrEnd && *p != ':') parseError("Ip6Addr: ':' expected");
  }
  if (n != 8) parseError("Ip6Addr: incomplete ipv6 address");
  return U32(p - start);
}

inline char* groupTextIs(char* out, U32 g) noexcept {
  int shift = g >= 0x1000 ? 12 : g >= 0x100 ? 8 : g >= 0x10 ? 4 : 0;
  for (; shift >= 0; shift -= 4) *out++ = lowerHexDigits[(g >> shift) & 0xF];
  return out;
}

}  // namespace

Ip6Addr::Ip6Addr(Kel::String8 const& text) { stringValueIs(text); }

U8 Ip6Addr::u8(U32 i) const {
  if (i > 15) throw Kel::RangeException("Ip6Addr::u8: index out of range");
  return reinterpret_cast<U8 const*>(w_)[i];
}

void Ip6Addr::u8Is(U32 i, U8 v) {
  if (i > 15) throw Kel::RangeException("Ip6Addr::u8Is: index out of range");
  reinterpret_cast<U8*>(w_)[i] = v;
}

U16 Ip6Addr::u16(U32 i) const {
  if (i > 7) throw Kel::RangeException("Ip6Addr::u16: index out of range");
  U8 const* b = reinterpret_cast<U8 const*>(w_) + 2 * i;
  return U16(b[0] << 8 | b[1]);
}

void Ip6Addr::u16Is(U32 i, U16 v) {
  if (i > 7) throw Kel::RangeException("Ip6Addr::u16Is: index out of range");
  U8* b = reinterpret_cast<U8*>(w_) + 2 * i;
  b[0] = U8(v >> 8);
  b[1] = U8(v);
}

U32 Ip6Addr::u32(U32 i) const {
  if (i > 3) throw Kel::RangeException("Ip6Addr::u32: index out of range");
  return toNbo(w_[i]);
}

void Ip6Addr::u32Is(U32 i, U32 v) {
  if (i > 3) throw Kel::RangeException("Ip6Addr::u32Is: index out of range");
  w_[i] = toNbo(v);
}

U64 Ip6Addr::u64(U32 i) const {
  if (i > 1) throw Kel::RangeException("Ip6Addr::u64: index out of range");
  return i == 0 ? high() : low();
}

void Ip6Addr::u64Is(U32 i, U64 const& v) {
  if (i > 1) throw Kel::RangeException("Ip6Addr::u64Is: index out of range");
  w_[2 * i] = toNbo(U32(v >> 32));
  w_[2 * i + 1] = toNbo(U32(v));
}

void Ip6Addr::u64Del(U32) { throw Kel::NondeletableAttrException("Ip6Addr::u64"); }

U32 Ip6Addr::longestCommonPrefix(Ip6Addr const& other) const noexcept {
  U64 h = high() ^ other.high();
  if (h) return U32(__builtin_clzll(h));
  U64 l = low() ^ other.low();
  return l ? 64 + U32(__builtin_clzll(l)) : 128;
}

Ip6Addr mask6FromLen(U32 len) noexcept {
  KEL_ASSERT(len <= 128);
  U8 m[16] = {};
  U32 whole = len / 8;
  for (U32 i = 0; i < whole; ++i) m[i] = 0xFF;
  if (len % 8) m[whole] = U8(0xFF << (8 - len % 8));
  Ip6Addr mask;
  mask.copyFromBuffer(m);
  return mask;
}

Ip6Addr Ip6Addr::ip6AddrMaskedByLength(U32 length) const noexcept {
  Ip6Addr m = mask6FromLen(length);
  Ip6Addr r;
  for (int i = 0; i < 4; ++i) r.w_[i] = w_[i] & m.w_[i];
  return r;
}

char* Ip6Addr::textIs(char* out) const noexcept {
  U32 g[8];
  for (int i = 0; i < 4; ++i) {
    U32 w = toNbo(w_[i]);
    g[2 * i] = w >> 16;
    g[2 * i + 1] = w & 0xFFFF;
  }
  // The longest run of two or more zero groups; of equal runs the first.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      *out++ = ':';
      *out++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i && i != bestAt + bestLen) *out++ = ':';
    out = groupTextIs(out, g[i]);
  }
  return out;
}

Kel::String8 Ip6Addr::stringValue() const {
  char buf[textBytesMax];
  return Kel::String8(buf, size_t(textIs(buf) - buf));
}

void Ip6Addr::stringValueIs(Kel::String8 const& text) {
  if (text == "::") {
    *this = Ip6Addr();
    return;
  }
  auto pos = text.cbegin();
  Ip6Addr a = sequenceToValue(pos, text.cend(), static_cast<Ip6Addr*>(nullptr));
  if (pos != text.cend()) throw Kel::RangeException("Ip6Addr: unexpected trailing characters");
  *this = a;
}

Ip6Addr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                        Ip6Addr* out) {
  U16 g[8] = {};
  Window w;
  size_t avail = size_t(end - position);
  char const* const text = std::to_address(position);
  // The window would end inside the run: its first 45 characters would read as another
  // address ("...:255.255.255.2555" as ::ffff:ffff), whatever the rest says.
  if (avail > addrCharsMax && classOf(text[addrCharsMax]) != otherClass &&
      std::none_of(text, text + addrCharsMax, [](char c) { return classOf(c) == otherClass; }))
    parseError("Ip6Addr: address longer than 45 characters");
  windowIs(w, text, avail < addrCharsMax ? avail : addrCharsMax);
  U32 used = parse(w, g);
  Ip6Addr a(U32(g[0]) << 16 | g[1], U32(g[2]) << 16 | g[3], U32(g[4]) << 16 | g[5], U32(g[6]) << 16 | g[7]);
  position += used;
  if (out) *out = a;
  return a;
}

std::ostream& operator<<(std::ostream& os, Ip6Addr const& a) {
  char buf[Ip6Addr::textBytesMax];
  return os.write(buf, a.textIs(buf) - buf);
}
Kel::String8 valueToStrep(Ip6Addr const& a) { return a.stringValue(); }

}  // namespace Orvan
