// The family-tagged address parser over arbitrary text: print-and-reparse round trips, and
// the family guess never moves the position.
#include <Orvan/IpGenAddr.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::IpGenAddr>(data, size);
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  Orvan::AddressFamily const af = Orvan::sequenceToAfHint(text.cbegin(), text.cend());
  if (af != Orvan::AddressFamily::ipunknown && af != Orvan::AddressFamily::ipv4 && af != Orvan::AddressFamily::ipv6)
    std::abort();
  try {
    Orvan::IpGenAddr const initialised(text);  // need not use the whole text
    if (!text.empty() && initialised.af() != af) std::abort();
  } catch (Kel::RangeException const&) {
  }
  return 0;
}
