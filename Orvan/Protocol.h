#pragma once
// The IP protocol a raw socket is opened for, read from the quoted names users configure
// ('tcp', 'UDP', ...) and printed as the upper-case word. The printed word is not a text the
// reader accepts: the reader wants the quotes.
#include <Kel/String8.h>

#include <iosfwd>

namespace Orvan {

class Protocol {
 public:
  static constexpr U32 icmp = 1;
  static constexpr U32 tcp = 6;
  static constexpr U32 udp = 17;
  static constexpr U32 gre = 47;
  // Raw sockets take it for "every protocol".
  static constexpr U32 any = 0xFFFF;

  constexpr Protocol() noexcept = default;
  constexpr explicit Protocol(U32 value) noexcept : value_(value) {}
  // Reads one blank-delimited word and applies setFromSequence to it; what follows the
  // quoted name inside the word is ignored.
  explicit Protocol(std::istream& is);

  constexpr U32 value() const noexcept { return value_; }
  constexpr void valueIs(U32 v) noexcept { value_ = v; }

  // The text at p must begin with 'icmp', 'tcp', 'udp' or 'gre', quotes included, in any
  // letter case; p is left behind the closing quote. Anything else: RangeException
  // "Protocol", the number unchanged.
  void setFromSequence(Kel::String8::IteratorConst& p, Kel::String8::IteratorConst const& end);

  // "ICMP", "TCP", "UDP", "GRE" or "UnknownProtocol".
  char const* name() const noexcept;

 private:
  U32 value_ = 0;
};

std::ostream& operator<<(std::ostream& os, Protocol p);
Kel::String8 valueToStrep(Protocol p);

}  // namespace Orvan
