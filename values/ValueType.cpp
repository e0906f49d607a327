#include <Orvan/ValueType.h>

namespace Orvan {

// Out of line, so that every inlined range check stays one compare and a call.
void throwRangeException(char const* text) { throw Kel::RangeException(text); }

}  // namespace Orvan
