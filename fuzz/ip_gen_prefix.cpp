// The family-tagged prefix parser over arbitrary text: print-and-reparse round trips. An
// accepted IPv4 value is always a valid Prefix of at most 32 bits; an IPv6 one keeps its
// host bits.
#include <Orvan/IpGenPrefix.h>

#include "AddressRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzTargets::roundTrip<Orvan::IpGenPrefix>(data, size);
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  try {
    Orvan::IpGenPrefix const p(text);
    if (p.af() == Orvan::AddressFamily::ipv4 && (!p.validAsPrefix() || p.len() > 32)) std::abort();
    p.contains(p.ipGenAddr());
    p.overlaps(p);
  } catch (Kel::RangeException const&) {
  }
  return 0;
}
