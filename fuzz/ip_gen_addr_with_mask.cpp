// The family-tagged masked-address parser over arbitrary text: print-and-reparse round
// trips. No accepted IPv4 length exceeds 32, and the subnet of every accepted value exists.
#include <Orvan/IpGenPrefix.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::IpGenAddrWithMask>(data, size);
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  try {
    Orvan::IpGenAddrWithMask const m(text);
    if (m.af() == Orvan::AddressFamily::ipv4 && m.len() > 32) std::abort();
    Orvan::IpGenPrefix const subnet = m.subnet();  // must not throw for a value the reader made
    if (!text.empty() && (!subnet.validAsPrefix() || !subnet.contains(m.ipGenAddr()))) std::abort();
  } catch (Kel::RangeException const&) {
  }
  return 0;
}
