/*
 * Turns three address-and-port types into text, each as its type name followed by an address field
 * and a port field. The stream operators go through the matching valueToStrep overload, so
 * changing a label or the field order there changes streamed output too.
 */
#include <Orvan/Endpoint.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

Kel::String8 valueToStrep(HostAndPort const& v) {
  return Kel::ValueText("Orvan::HostAndPort").field("hostname", v.hostname()).field("port", v.port()).str();
}

Kel::String8 valueToStrep(IpAndPort const& v) {
  return Kel::ValueText("Orvan::IpAndPort").field("ip", v.ip()).field("port", v.port()).str();
}

Kel::String8 valueToStrep(Ip6AndPort const& v) {
  return Kel::ValueText("Orvan::Ip6AndPort").field("ip", v.ip()).field("port", v.port()).str();
}

std::ostream& operator<<(std::ostream& os, HostAndPort const& v) { return os << valueToStrep(v); }
std::ostream& operator<<(std::ostream& os, IpAndPort const& v) { return os << valueToStrep(v); }
std::ostream& operator<<(std::ostream& os, Ip6AndPort const& v) { return os << valueToStrep(v); }

}  // namespace Orvan
