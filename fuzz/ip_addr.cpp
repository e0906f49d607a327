// The parser of the IPv4 address over arbitrary text: print-and-reparse round trips.
#include <Orvan/IpAddr.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::IpAddr>(data, size);
  return 0;
}
