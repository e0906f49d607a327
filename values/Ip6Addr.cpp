#include <Orvan/Ip6Addr.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/ValueText.h>

#include <cstring>
#include <ostream>

#include "TextWindow.h"

namespace Orvan {

constinit Ip6Addr const ip6AddrZero{};
constinit Ip6Addr const ip6AddrAllNodes{0xFF020000u, 0, 0, 1};
constinit Ip6Addr const ip6AddrAllRouters{0xFF020000u, 0, 0, 2};
constinit Ip6Addr const ip6AddrAllHosts{0xFF020000u, 0, 0, 3};
constinit Ip6Addr const ip6AddrVrrp{0xFF020000u, 0, 0, 0x12};
constinit Ip6Addr const ip6AddrLoopback{0, 0, 0, 1};
constinit Ip6Addr const ip6AddrLinkLocalBase{0xFF020000u, 0, 0, 0};

namespace {

char const hexDigits[] = "0123456789abcdef";

[[noreturn]] void parseError(char const* text) { throw Kel::RangeException(text); }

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
constexpr CharClasses charClasses;
inline U8 classOf(char c) noexcept { return charClasses.of[U8(c)]; }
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
// run at the address's end.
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
  U64 colon = 0, dot = 0, hex = 0;  // the characters by kind, bit i for character i
};

#if defined(__SSE2__)
inline U32 byteMask(__m128i m) noexcept { return U32(_mm_movemask_epi8(m)); }

PreScan preScan(Window const& w) noexcept {
  U64 addr = 0, colon = 0, dot = 0, hex = 0;
  for (int k = 0; k < 3; ++k) {
    __m128i v = _mm_load_si128(reinterpret_cast<__m128i const*>(w.b + 16 * k));
    __m128i c = _mm_cmpeq_epi8(v, _mm_set1_epi8(':'));
    __m128i d = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
    __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    digit = _mm_cmpeq_epi8(_mm_max_epu8(digit, _mm_set1_epi8(9)), _mm_set1_epi8(9));
    __m128i alpha = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    alpha = _mm_cmpeq_epi8(_mm_max_epu8(alpha, _mm_set1_epi8(5)), _mm_set1_epi8(5));
    addr |= U64(byteMask(_mm_or_si128(_mm_or_si128(c, d), _mm_or_si128(digit, alpha)))) << (16 * k);
    colon |= U64(byteMask(c)) << (16 * k);
    dot |= U64(byteMask(d)) << (16 * k);
    hex |= U64(byteMask(_mm_or_si128(digit, alpha))) << (16 * k);
  }
  // The copy holds at most 45 characters, so a character that ends the address exists.
  U32 len = U32(__builtin_ctzll(~addr));
  U64 inside = (U64(1) << len) - 1;
  colon &= inside;
  dot &= inside;
  // A run of colons pairs up from its start: its units are the colons at even offsets.
  U64 units = colon & ~(colon << 1);
  for (U64 next; (next = units | ((units << 2) & colon & (colon << 1))) != units;) units = next;
  U32 dots = colon ? popcount64(dot >> (64 - __builtin_clzll(colon))) : popcount64(dot);
  return {len, popcount64(units), dots, colon, dot, hex & inside};
}

// The common form without a branch or a dependency per character: hexadecimal groups of one
// to four digits, single colons and at most one "::", nothing else. Groups are found from the
// masks of the pre-scan, so their digits are read independently of each other. Whatever this
// refuses (dotted forms, every error) goes to the general parser, which reads it as it reads
// everything; on the texts this accepts, both give the same groups.
bool parseCommon(Window const& w, PreScan const& scan, U16 (&g)[8]) noexcept {
  U64 colon = scan.colon, hex = scan.hex;
  if (scan.dot || scan.colons > 7) return false;
  U64 pairs = colon & (colon >> 1);
  if ((pairs & (pairs - 1)) || (pairs & (pairs >> 1))) return false;  // several "::" or ":::"
  U64 inside = (U64(1) << scan.len) - 1;
  U64 starts = hex & ~(hex << 1), ends = hex & ~(hex >> 1);
  U32 groups = popcount64(starts);
  U32 at = pairs ? U32(__builtin_ctzll(pairs)) : 64;
  bool atStart = pairs & 1, atEnd = pairs && at + 2 == scan.len;
  if (!pairs && (colon & 1)) return false;                        // a leading single colon
  if (!atEnd && scan.len && ((colon >> (scan.len - 1)) & 1)) return false;  // a trailing one
  if ((starts | ends) & ~inside) return false;
  U32 zeros = pairs ? (atStart ? 1 : 0) + (7 - scan.colons) + (atEnd ? 1 : 0) : 0;
  if (groups + zeros != 8) return false;
  // Digits only between single colons: every character is a digit or a colon, and a group
  // that starts right after a colon ends before the next one.
  if ((hex | colon) != inside) return false;
  U32 before = pairs ? popcount64(starts & ((U64(1) << at) - 1)) : groups;
  U32 i = 0;
  for (U64 st = starts; st; st &= st - 1, ++i) {
    U32 s = U32(__builtin_ctzll(st));
    U32 digits = U32(__builtin_ctzll(~(hex >> s)));
    if (digits > 4) return false;
    U32 c0 = classOf(w.b[s]), c1 = classOf(w.b[s + 1]), c2 = classOf(w.b[s + 2]), c3 = classOf(w.b[s + 3]);
    U32 v = ((c0 & 15) << 12 | (c1 & 15) << 8 | (c2 & 15) << 4 | (c3 & 15)) >> (16 - 4 * digits);
    g[i < before ? i : i + zeros] = U16(v);
  }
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
  PreScan scan = preScan(w);
#if defined(__SSE2__)
  if (parseCommon(w, scan, g)) return scan.len;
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
  for (; shift >= 0; shift -= 4) *out++ = hexDigits[(g >> shift) & 0xF];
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
  windowIs(w, std::to_address(position), avail < addrCharsMax ? avail : addrCharsMax);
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
