/*
 * Turns socket filter values into text for streams, and parses a packet slot index from decimal
 * text.
 */
#include <Orvan/EthDevPamTypes.h>

#include <Kel/String8.h>
#include <Kel/ValueText.h>

#include <ostream>

namespace Orvan {

Kel::String8 valueToStrep(SockFilter const& f) {
  return Kel::ValueText("Orvan::SockFilter")
      .field("code", f.code())
      .field("jt", f.jt())
      .field("jf", f.jf())
      .field("k", f.k())
      .str();
}

std::ostream& operator<<(std::ostream& os, SockFilter const& f) { return os << valueToStrep(f); }

// Shows the length and the filter pointer only; the instructions themselves are not listed.
Kel::String8 valueToStrep(SockFilterProgram const& p) {
  return Kel::ValueText("Orvan::SockFilterProgram")
      .field("len", p.len())
      .fieldText("filter", Kel::valueToStrepOfRawPtr(p.filter()))
      .str();
}

std::ostream& operator<<(std::ostream& os, SockFilterProgram const& p) { return os << valueToStrep(p); }

void PktArrayIndx::stringValueIs(Kel::String8 const& text) {
  auto it = text.cbegin();
  bool over = false;
  U32 const n = Kel::dectol(it, text.cend(), &over);
  // The whole text must be digits: empty text leaves the iterator at the start, and "12x" stops it
  // at the x. The throw comes before the assignment, so the old index survives.
  if (it == text.cbegin() || it != text.cend()) throw Kel::RangeException("Invalid PktArrayIndx");
  // A saturated run of digits is out of range too.
  *this = PktArrayIndx(over ? U32(max) + 1 : n);
}

}  // namespace Orvan
