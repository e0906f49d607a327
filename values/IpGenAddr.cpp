/*
 * Converts addresses of either family to and from text. A scan for the first ':', '.' or '/' picks
 * the family, that family's reader consumes the characters and moves the caller's position on, and
 * the result is wrapped in the general type. Formatting runs the other way, handing the buffer to
 * the address of the family held.
 */
#include <Orvan/IpGenAddr.h>

#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <ostream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("IpGenAddr");
constexpr char traceName[] = "<unknown>";
}  // namespace

IpGenAddr::IpGenAddr(Kel::String8 const& text) { handleInitialized(text); }

void IpGenAddr::handleInitialized(Kel::String8 const& text) {
  KTRACE(trace, 9, traceName, "void Orvan::IpGenAddr::handleInitialized(Kel::String8) " << text);
  // Empty text has no character to show a family, so the reader would throw; here it gives the
  // default value instead.
  if (text.empty()) {
    KTRACE(trace, 9, traceName, " af unknown");
    *this = IpGenAddr();
    return;
  }
  auto pos = text.cbegin();
  *this = sequenceToValue(pos, text.cend(), static_cast<IpGenAddr*>(nullptr));
}

char* IpGenAddr::textIs(char* out) const noexcept {
  return isV4() ? v4Addr().textIs(out) : v6Addr().textIs(out);
}

Kel::String8 IpGenAddr::stringValue() const {
  char buf[textBytesMax];
  return Kel::String8(buf, size_t(textIs(buf) - buf));
}

void IpGenAddr::stringValueIs(Kel::String8 const& text) {
  auto pos = text.cbegin();
  // Read into a local first: text that is malformed or has characters left over throws before the
  // old value is touched.
  IpGenAddr a = sequenceToValue(pos, text.cend(), static_cast<IpGenAddr*>(nullptr));
  if (pos != text.cend()) throw Kel::RangeException("Invalid IpGenAddr");
  *this = a;
}

AddressFamily sequenceToAfHint(Kel::String8::IteratorConst position, Kel::String8::IteratorConst const& end) {
  for (; position != end; ++position) {
    switch (*position) {
      case ':':
        return AddressFamily::ipv6;
      case '.':
        return AddressFamily::ipv4;
      case '/':
        return AddressFamily::ipunknown;
      default:
        break;
    }
  }
  return AddressFamily::ipunknown;
}

IpGenAddr sequenceToValue(Kel::String8::IteratorConst& position, Kel::String8::IteratorConst const& end,
                          IpGenAddr* out) {
  IpGenAddr a;
  switch (sequenceToAfHint(position, end)) {
    case AddressFamily::ipv4:
      KTRACE(trace, 9, traceName, " af ipv4");
      a = IpGenAddr(sequenceToValue(position, end, static_cast<IpAddr*>(nullptr)));
      break;
    case AddressFamily::ipv6:
      KTRACE(trace, 9, traceName, " af ipv6");
      a = IpGenAddr(sequenceToValue(position, end, static_cast<Ip6Addr*>(nullptr)));
      break;
    default:
      throw Kel::RangeException("Invalid IpGenAddr");
  }
  if (out) *out = a;
  return a;
}

std::ostream& operator<<(std::ostream& os, IpGenAddr const& a) {
  char buf[IpGenAddr::textBytesMax];
  return os.write(buf, a.textIs(buf) - buf);
}

Kel::String8 valueToStrep(IpGenAddr const& a) { return a.stringValue(); }

}  // namespace Orvan
