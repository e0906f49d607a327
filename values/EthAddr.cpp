#include <Orvan/EthAddr.h>

#include <Kel/Exception.h>

#include <memory>
#include <ostream>

#include "AddressText.h"

namespace Orvan {

namespace {

inline char* hexByteIs(char* out, U8 b) noexcept {
  out[0] = lowerHexDigits[b >> 4];
  out[1] = lowerHexDigits[b & 0xF];
  return out + 2;
}

// The bytes in lower-case hexadecimal, two digits each, joined by ':' (the colon form of both
// address types); returns the end of what it wrote.
char* colonHexTextIs(char* out, U8 const* bytes, U32 n) noexcept {
  for (U32 i = 0; i < n; ++i) {
    if (i) *out++ = ':';
    out = hexByteIs(out, bytes[i]);
  }
  return out;
}

inline int hexValue(char c) noexcept {
  U8 cls = classOf(c);
  return cls < 16 ? cls : -1;
}

// Groups of hexadecimal digits under one kind of separator, ':' or '-' between bytes and
// '.' between 16-bit words, until the n bytes of `out` are filled. False for any text the
// grammar refuses; `position` then stands somewhere inside the text.
bool readGroups(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, U8* out, U32 n) {
  if (position == end || hexValue(*position) < 0) return false;
  char separator = 0;
  U32 filled = 0;
  for (;;) {
    U32 v = 0;
    int d;
    while (position != end && (d = hexValue(*position)) >= 0) {
      // Saturates above any group's limit, however many digits follow.
      v = v > 0xFFFF ? v : v * 16 + U32(d);
      ++position;
    }
    if (separator == 0) {
      if (position == end || (*position != ':' && *position != '-' && *position != '.')) return false;
      separator = *position;
    }
    if (separator == '.') {
      if (v > 0xFFFF) return false;
      out[filled++] = U8(v >> 8);
      out[filled++] = U8(v);
    } else {
      if (v > 0xFF) return false;
      out[filled++] = U8(v);
    }
    if (filled == n) return true;
    if (position == end || *position != separator) return false;
    ++position;
    if (position == end || hexValue(*position) < 0) return false;
  }
}

// The form nearly every text has, two digits a byte under one separator, ':' or '-'
// ("00:1a:2b:3c:4d:5e"), read without a branch per character and kept in a register: bytes
// stored one by one and read back as words stall on store forwarding. False leaves the text
// to readGroups, which accepts exactly the same texts and refuses the rest.
inline bool sixPairsFast(char const* p, size_t avail, U64& bytes) noexcept {
  if (avail < 17) return false;
  char const separator = p[2];
  if (separator != ':' && separator != '-') return false;
  // A class of 16 or more (separator or anything else) where a digit must stand sets a bit
  // above the low four.
  U32 refused = 0;
  U64 v = 0;
  for (U32 i = 0; i < EthAddr::size; ++i) {
    U32 const hi = classOf(p[3 * i]), lo = classOf(p[3 * i + 1]);
    refused |= hi | lo;
    v = v << 8 | (hi << 4 | lo);
  }
  for (U32 i = 5; i < 17; i += 3) refused |= U32(p[i] != separator) << 4;
  // A third digit in the last group belongs to it, which readGroups refuses or reads.
  if (avail > 17) refused |= U32(classOf(p[17]) < 16) << 4;
  bytes = v;
  return refused < 16;
}

// The six bytes at `position`, the first one highest.
U64 ethBytesAt(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end) {
  U64 v;
  if (__builtin_expect(sixPairsFast(std::to_address(position), size_t(end - position), v), 1)) {
    position += 17;
    return v;
  }
  U8 b[EthAddr::size];
  if (!readGroups(position, end, b, EthAddr::size)) throw Kel::RangeException("Invalid EthAddr");
  v = 0;
  for (U8 byte : b) v = v << 8 | byte;
  return v;
}

// The whole text read as a T; characters left over are refused with `refusal`.
template <class T>
T wholeText(Kel::String8 const& text, char const* refusal) {
  auto pos = text.cbegin();
  T const v = sequenceToValue(pos, text.cend(), static_cast<T*>(nullptr));
  if (pos != text.cend()) throw Kel::RangeException(refusal);
  return v;
}

}  // namespace

EthAddr::EthAddr(Kel::String8 const& text) { stringValueIs(text); }

U16 EthAddr::word(U32 i) const {
  if (i > 2) throw Kel::RangeException("EthAddr::word: index out of range");
  return toNbo(w_[i]);
}

void EthAddr::wordIs(U32 i, U16 w) {
  if (i > 2) throw Kel::RangeException("EthAddr::wordIs: index out of range");
  w_[i] = toNbo(w);
}

U8 EthAddr::byte(U32 i) const {
  if (i > 5) throw Kel::RangeException("EthAddr::byte: index out of range");
  U16 w = toNbo(w_[i / 2]);
  return U8(i % 2 ? w : w >> 8);
}

void EthAddr::byteIs(U32 i, U8 b) {
  if (i > 5) throw Kel::RangeException("EthAddr::byteIs: index out of range");
  U16 w = toNbo(w_[i / 2]);
  w = i % 2 ? U16((w & 0xFF00) | b) : U16((w & 0x00FF) | (b << 8));
  w_[i / 2] = toNbo(w);
}

void EthAddr::byteDel(U32) { throw Kel::NondeletableAttrException("EthAddr::byte"); }
void EthAddr::wordDel(U32) { throw Kel::NondeletableAttrException("EthAddr::word"); }

char* EthAddr::textIs(char* out) const noexcept {
  U8 b[size];
  copyToBuffer(b);
  return colonHexTextIs(out, b, size);
}

Kel::String8 EthAddr::stringValue() const {
  char buf[textBytesMax];
  return Kel::String8(buf, size_t(textIs(buf) - buf));
}

Kel::String8 EthAddr::displayString() const {
  U8 b[size];
  copyToBuffer(b);
  char buf[14];
  char* out = buf;
  for (U32 i = 0; i < size; ++i) {
    if (i && i % 2 == 0) *out++ = '.';
    out = hexByteIs(out, b[i]);
  }
  return Kel::String8(buf, size_t(out - buf));
}

void EthAddr::stringValueIs(Kel::String8 const& text) {
  auto pos = text.cbegin();
  U64 const v = ethBytesAt(pos, text.cend());
  if (pos != text.cend()) throw Kel::RangeException("Invalid EthAddr");
  word0Is(U16(v >> 32));
  word1Is(U16(v >> 16));
  word2Is(U16(v));
}

Eui64 EthAddr::eui64() const noexcept {
  U8 b[size];
  copyToBuffer(b);
  Eui64 e;
  U8 const bytes[8] = {b[0], b[1], b[2], 0xFF, 0xFF, b[3], b[4], b[5]};
  for (U8 i = 0; i < 8; ++i) e.byteIs(Eui64U8Key(i), bytes[i]);
  return e;
}

EthAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                        EthAddr* out) {
  U64 const v = ethBytesAt(position, end);
  EthAddr const a(U16(v >> 32), U16(v >> 16), U16(v));
  if (out) *out = a;
  return a;
}

Eui64::Eui64(Kel::String8 const& text) { stringValueIs(text); }

U16 Eui64::word(U32 i) const {
  if (i > 3) throw Kel::RangeException("Eui64::word: index out of range");
  return U16(b_[2 * i] << 8 | b_[2 * i + 1]);
}

void Eui64::wordIs(U32 i, U16 w) {
  if (i > 3) throw Kel::RangeException("Eui64::wordIs: index out of range");
  b_[2 * i] = U8(w >> 8);
  b_[2 * i + 1] = U8(w);
}

void Eui64::wordDel(U32) { throw Kel::NondeletableAttrException("Eui64::word"); }

Kel::String8 Eui64::stringValue() const {
  char buf[24];
  return Kel::String8(buf, size_t(colonHexTextIs(buf, b_, sizeof b_) - buf));
}

void Eui64::stringValueIs(Kel::String8 const& text) { *this = wholeText<Eui64>(text, "Invalid Eui64"); }

Eui64 sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end, Eui64* out) {
  Eui64 e;
  U8 b[8];
  if (!readGroups(position, end, b, 8)) throw Kel::RangeException("Invalid Eui64");
  for (U8 i = 0; i < 8; ++i) e.byteIs(Eui64U8Key(i), b[i]);
  if (out) *out = e;
  return e;
}

std::ostream& operator<<(std::ostream& os, EthAddr const& a) {
  char buf[EthAddr::textBytesMax];
  return os.write(buf, a.textIs(buf) - buf);
}
std::ostream& operator<<(std::ostream& os, Eui64 const& a) { return os << a.stringValue(); }
Kel::String8 valueToStrep(EthAddr const& a) { return a.stringValue(); }
Kel::String8 valueToStrep(Eui64 const& a) { return a.stringValue(); }

}  // namespace Orvan
