// The parser of the masked IPv6 address over arbitrary text: print-and-reparse round trips.
#include <Orvan/Ip6Prefix.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::Ip6AddrWithMask>(data, size);
  return 0;
}
