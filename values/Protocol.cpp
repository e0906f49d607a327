/*
 * Parses a protocol from its name in single quotes, in either letter case, and gives the name back
 * in capitals without quotes. The stream constructor reads one word and passes it to
 * setFromSequence, which moves the caller's position past the closing quote on a match and throws
 * when no table entry fits.
 */
#include <Orvan/Protocol.h>

#include <Kel/Exception.h>

#include <istream>
#include <ostream>
#include <string_view>

namespace Orvan {

namespace {

struct Named {
  std::string_view quoted;
  U32 value;
};

// The six-character name is tried first, and only where more than five characters remain.
constexpr Named names[] = {{"'icmp'", Protocol::icmp}, {"'tcp'", Protocol::tcp}, {"'udp'", Protocol::udp},
                           {"'gre'", Protocol::gre}};

// ASCII letters only: the result must not depend on the process's locale.
constexpr char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Does no bounds check, so the caller must have compared the lengths. Only the text is folded,
// hence the table names must be lower case.
bool startsWithFolded(Kel::String8::IteratorConst p, std::string_view quoted) {
  for (char c : quoted) {
    if (lowerAscii(*p) != c) return false;
    ++p;
  }
  return true;
}

}  // namespace

Protocol::Protocol(std::istream& is) {
  Kel::String8 word;
  is >> word;
  Kel::String8::IteratorConst p = word.cbegin();
  setFromSequence(p, word.cend());
}

void Protocol::setFromSequence(Kel::String8::IteratorConst& p, Kel::String8::IteratorConst const& end) {
  auto const remaining = end - p;
  for (Named const& n : names) {
    // Guards the reads in startsWithFolded: with five characters left, 'icmp' is skipped but 'tcp'
    // is still tried.
    if (remaining < std::ptrdiff_t(n.quoted.size())) continue;
    if (startsWithFolded(p, n.quoted)) {
      value_ = n.value;
      p += std::ptrdiff_t(n.quoted.size());
      return;
    }
  }
  throw Kel::RangeException("Protocol");
}

char const* Protocol::name() const noexcept {
  switch (value_) {
    case icmp:
      return "ICMP";
    case tcp:
      return "TCP";
    case udp:
      return "UDP";
    case gre:
      return "GRE";
    default:
      return "UnknownProtocol";
  }
}

std::ostream& operator<<(std::ostream& os, Protocol p) { return os << p.name(); }

Kel::String8 valueToStrep(Protocol p) { return p.name(); }

}  // namespace Orvan
