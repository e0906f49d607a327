/*
 * Renders an IpFilter as labelled text of its code, jt, jf and k fields; the stream operator
 * prints that text.
 */
#include <Orvan/IpSocketTypes.h>

#include <ostream>

namespace Orvan {

Kel::String8 valueToStrep(IpFilter const& f) {
  return Kel::ValueText("Orvan::IpFilter")
      .field("code", f.code())
      .field("jt", f.jt())
      .field("jf", f.jf())
      .field("k", f.k())
      .str();
}

std::ostream& operator<<(std::ostream& os, IpFilter const& f) { return os << valueToStrep(f); }

}  // namespace Orvan
