/*
 * Renders a connection tuple as text through Kel::ValueText, with source, destination and protocol
 * as named fields; streaming prints the same text.
 */
#include <Orvan/ConnTuple.h>

#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

Kel::String8 valueToStrep(ConnTuple const& v) {
  return Kel::ValueText("Orvan::ConnTuple")
      .field("srcAddr", v.srcAddr())
      .field("dstAddr", v.dstAddr())
      .field("proto", v.proto())
      .str();
}

std::ostream& operator<<(std::ostream& os, ConnTuple const& v) { return os << valueToStrep(v); }

}  // namespace Orvan
