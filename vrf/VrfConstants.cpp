/*
 * Gives the Constants type an empty text form, shared by both functions.
 */
#include <Orvan/VrfConstants.h>

namespace Vrf {

Kel::String8 valueToStrep(Constants const&) { return Kel::String8(); }

std::ostream& operator<<(std::ostream& os, Constants const& c) { return os << valueToStrep(c); }

}  // namespace Vrf
