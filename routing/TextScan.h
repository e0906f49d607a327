#pragma once
// Shared by the parsers of this folder; not part of the public interface.
#include <Kel/Exception.h>
#include <Kel/String8.h>
#include <Kel/Types.h>
#include <Orvan/IpAddr.h>

namespace Routing::Text {

using It = Kel::String8::IteratorConst;

// 0 to 15 for 0-9, a-f and A-F, else -1.
constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The shape of an "administrator:number" text: where its one colon is (end when there is
// none) and how many dots stand on either side of it.
struct ColonScan {
  It colon;
  U32 dotsBefore = 0;
  U32 dotsAfter = 0;
};

// Raises `tooManyColons` at a second colon and, when given, `leadingColon` at a colon in
// the first place, whichever comes first in the text.
inline ColonScan scanColon(It const& begin, It const& end, char const* tooManyColons, char const* leadingColon) {
  ColonScan s{end};
  for (It it = begin; it != end; ++it) {
    if (*it == '.') {
      ++(s.colon == end ? s.dotsBefore : s.dotsAfter);
    } else if (*it == ':') {
      if (s.colon != end) throw Kel::RangeException(tooManyColons);
      if (leadingColon && it == begin) throw Kel::RangeException(leadingColon);
      s.colon = it;
    }
  }
  return s;
}

// A dotted quad filling [begin, end), with the address type's own refusal.
inline Orvan::IpAddr ipAddrOf(It const& begin, It const& end) {
  Orvan::IpAddr a;
  a.stringValueIs(Kel::String8(begin, end));
  return a;
}

}  // namespace Routing::Text
