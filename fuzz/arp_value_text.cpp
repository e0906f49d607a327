// The text readers of the twelve ARP value types over arbitrary bytes, every reader on every
// input, with the test plug-in's interface types. A reader may refuse a text only with a
// Kel::RangeException; whatever it accepts leaves the position inside the text and prints
// a text that reads back, whole, to an equal value. The one exception is kept as specified:
// an ipunknown address prints as "::" and reads back as the IPv6 ::, with the same text.
#include "../tests/plugins/IntfIdTestTypes.h"

#include <Orvan/ArpTypes.h>

#include <Kel/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void roundTrip(Kel::String8 const& text) {
  auto pos = text.cbegin();
  T value;
  try {
    value = T(pos, text.cend());
  } catch (Kel::RangeException const&) {
    return;
  }
  check(pos > text.cbegin() && pos <= text.cend());
  Kel::String8 const printed = valueToStrep(value);
  auto at = printed.cbegin();
  T const back(at, printed.cend());  // must not throw: it is the type's own text
  check(at == printed.cend());
  bool unknownFamily = false;
  if constexpr (requires { value.ipGenAddr(); }) {
    unknownFamily = value.ipGenAddr().af() == Orvan::AddressFamily::ipunknown;
  }
  check(back == value || (unknownFamily && valueToStrep(back) == printed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  IntfIdTestTypes::registryWithTypes();
  Kel::String8 const text(reinterpret_cast<char const*>(data), size);
  roundTrip<Arp::ArpEntry>(text);
  roundTrip<Arp::NeighborEntry>(text);
  roundTrip<Arp::ArpGenEntry>(text);
  roundTrip<Arp::ArpEntryStatus>(text);
  roundTrip<Arp::ArpGenEntryStatus>(text);
  roundTrip<Arp::NeighborEntryKey>(text);
  roundTrip<Arp::NeighborEntryConfig>(text);
  roundTrip<Arp::NeighborEntryStatus>(text);
  roundTrip<Arp::ArpEntryInput>(text);
  roundTrip<Arp::NeighborEntryConfigInput>(text);
  roundTrip<Arp::MonitoredNexthop::Entry>(text);
  roundTrip<Arp::RibNextHop::Entry>(text);
  return 0;
}
