// The parser of the MAC address over arbitrary text: print-and-reparse round trips.
#include <Orvan/EthAddr.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::EthAddr>(data, size);
  return 0;
}
