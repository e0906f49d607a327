/*
 * Writes a NetU8 as the text of its value(), for strings and streams alike.
 */
#include <Orvan/NetU.h>

namespace Orvan {

Kel::String8 valueToStrep(NetU8 v) { return Kel::valueToStrep(v.value()); }

std::ostream& operator<<(std::ostream& os, NetU8 v) { return os << valueToStrep(v); }

}  // namespace Orvan
