#pragma once
// The numbers the processes that create and mount the VRF table agree on. Nothing in the
// library applies them: the table's capacity is whatever its writer mounts.
#include <Kel/String8.h>

#include <ostream>

namespace Vrf {

class Constants {
 public:
  static constexpr U32 maxVrfs = 2048;
  static constexpr char defaultVrfName[] = "default";
  bool operator==(Constants const&) const noexcept { return true; }
};

// The empty text.
Kel::String8 valueToStrep(Constants const&);
std::ostream& operator<<(std::ostream& os, Constants const& c);

}  // namespace Vrf
