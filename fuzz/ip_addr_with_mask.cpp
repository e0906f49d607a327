// The parser of the masked IPv4 address over arbitrary text: print-and-reparse round trips.
#include <Orvan/Prefix.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::IpAddrWithMask>(data, size);
  return 0;
}
