// The parser of the EUI-64 identifier over arbitrary text: print-and-reparse round trips.
#include <Orvan/EthAddr.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::Eui64>(data, size);
  return 0;
}
