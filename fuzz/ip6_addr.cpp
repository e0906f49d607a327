// The parser of the IPv6 address over arbitrary text: print-and-reparse round trips.
#include <Orvan/Ip6Addr.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::Ip6Addr>(data, size);
  return 0;
}
