// The parser of the IPv4 prefix over arbitrary text: print-and-reparse round trips.
#include <Orvan/Prefix.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::Prefix>(data, size);
  return 0;
}
