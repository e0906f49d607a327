/*
 * Gives a family of ARP and neighbor value types their text form, both written and parsed, from
 * one field table per type. A table is a constexpr tuple of names with getter and setter pointers;
 * text() walks it to write, and read() searches it for each name met in the input. ARP_VALUE_TEXT_
 * then ties a table and a registration to a type by defining its parsing constructor,
 * valueToStrep, stream operator and sequenceToValue. A new field therefore has to be added to both
 * the table and the registration.
 */
#include <Orvan/ArpTypes.h>

#include <Kel/Entity.h>
#include <Kel/ValueText.h>

#include <ostream>
#include <tuple>
#include <type_traits>

namespace Arp {

namespace {

// One field of a record: its name and accessors. Base fields apply to derived values as
// they stand, so a derived type's table is its base's followed by its own.
template <class T, class F>
struct Field {
  // Also the key that read() compares with the input, so renaming it changes the accepted text as
  // well as the written one.
  char const* name;
  F (T::*get)() const noexcept;
  void (T::*set)(F) noexcept;
};
// Deduces T and F from both accessors at once, so a getter and setter that disagree on the value
// type do not compile.
template <class T, class F>
constexpr Field<T, F> field(char const* name, F (T::*get)() const noexcept, void (T::*set)(F) noexcept) {
  return {name, get, set};
}

// The comma fold runs left to right, so the fields appear in tuple order, with inherited ones
// first for a derived type.
template <class V, class Fields>
Kel::String8 text(char const* type, V const& v, Fields const& fields) {
  Kel::ValueText out(type);
  std::apply([&](auto const&... f) { (out.field(f.name, (v.*f.get)()), ...); }, fields);
  return out.str();
}

// Picks the reader by field type. bool and U8 need their own branches because argument-dependent
// lookup finds no sequenceToValue for built-in types; the others use the overload in their own
// namespace, which is how a nested NeighborEntryKey gets read.
template <class F>
void readValue(Kel::ValueTextReader& in, Kel::String8 const& name, F* out) {
  if constexpr (std::is_same_v<F, bool>) {
    in.readField(name, [&] { *out = in.readBool(); });
  } else if constexpr (std::is_same_v<F, U8>) {
    // The limit of 0xFF is the largest U8, so the narrowing cast loses nothing.
    in.readField(name, [&] { *out = U8(in.readUnsigned(0xFF)); });
  } else {
    in.readField(name, [&](TextPos& at, TextPos const& stop) { sequenceToValue(at, stop, out); });
  }
}

// Resets *v first, so fields absent from the text hold their defaults instead of earlier contents.
template <class V, class Fields>
void read(TextPos& pos, TextPos const& end, char const* type, V* v, Fields const& fields) {
  *v = V();
  Kel::ValueTextReader in(pos, end, type);
  Kel::String8 name;
  while (in.nextField(name)) {
    bool const known = std::apply(
        [&](auto const&... f) {
          // Tries one field and reports whether the name was its own. The value goes through a
          // local because the accessors work by value, and the setter runs only after the read has
          // returned, so a throwing read leaves that field alone.
          auto one = [&](auto const& fld) {
            if (name != fld.name) return false;
            auto value = (v->*fld.get)();
            readValue(in, name, &value);
            (v->*fld.set)(value);
            return true;
          };
          // The fold stops at the first match. For "isStatic" in an ArpEntryStatus, ipAddr and
          // ethAddr return false, then the third field reads the value and ends the search.
          return (one(f) || ...);
        },
        fields);
    // A computed hash also ends up here, since it is registered but stands in no field table.
    if (!known) in.noSuchAttribute(name);
  }
}

constexpr auto arpEntryFields = std::make_tuple(field("ipAddr", &ArpEntry::ipAddr, &ArpEntry::ipAddrIs),
                                                field("ethAddr", &ArpEntry::ethAddr, &ArpEntry::ethAddrIs));
constexpr auto neighborEntryFields =
    std::make_tuple(field("ip6Addr", &NeighborEntry::ip6Addr, &NeighborEntry::ip6AddrIs),
                    field("ethAddr", &NeighborEntry::ethAddr, &NeighborEntry::ethAddrIs));
constexpr auto arpGenEntryFields =
    std::make_tuple(field("ipGenAddr", &ArpGenEntry::ipGenAddr, &ArpGenEntry::ipGenAddrIs),
                    field("ethAddr", &ArpGenEntry::ethAddr, &ArpGenEntry::ethAddrIs));
// tuple_cat puts the inherited fields first, giving ipAddr, ethAddr, isStatic, in step with
// attribute ids 0, 1, 2 of the registrations.
constexpr auto arpEntryStatusFields = std::tuple_cat(
    arpEntryFields, std::make_tuple(field("isStatic", &ArpEntryStatus::isStatic, &ArpEntryStatus::isStaticIs)));
constexpr auto arpGenEntryStatusFields = std::tuple_cat(
    arpGenEntryFields,
    std::make_tuple(field("isStatic", &ArpGenEntryStatus::isStatic, &ArpGenEntryStatus::isStaticIs)));
constexpr auto neighborEntryKeyFields =
    std::make_tuple(field("ip6Addr", &NeighborEntryKey::ip6Addr, &NeighborEntryKey::ip6AddrIs),
                    field("intfId", &NeighborEntryKey::intfId, &NeighborEntryKey::intfIdIs));
// The key is itself a record, so its text is nested inside the text of this one.
constexpr auto neighborEntryConfigFields =
    std::make_tuple(field("key", &NeighborEntryConfig::key, &NeighborEntryConfig::keyIs),
                    field("ethAddr", &NeighborEntryConfig::ethAddr, &NeighborEntryConfig::ethAddrIs));
// Lists all its fields itself because the type is registered without a parent, unlike
// ArpEntryStatus.
constexpr auto neighborEntryStatusFields =
    std::make_tuple(field("ip6Addr", &NeighborEntryStatus::ip6Addr, &NeighborEntryStatus::ip6AddrIs),
                    field("ethAddr", &NeighborEntryStatus::ethAddr, &NeighborEntryStatus::ethAddrIs),
                    field("isStatic", &NeighborEntryStatus::isStatic, &NeighborEntryStatus::isStaticIs));
constexpr auto arpEntryInputFields = std::tuple_cat(
    arpEntryFields, std::make_tuple(field("priority", &ArpEntryInput::priority, &ArpEntryInput::priorityIs)));
constexpr auto neighborEntryConfigInputFields = std::tuple_cat(
    neighborEntryConfigFields,
    std::make_tuple(field("priority", &NeighborEntryConfigInput::priority, &NeighborEntryConfigInput::priorityIs)));
// A variable template, because the Entry types of MonitoredNexthop and RibNextHop share accessor
// names but are separate classes.
template <class E>
constexpr auto nextHopFields = std::make_tuple(field("ipGenAddr", &E::ipGenAddr, &E::ipGenAddrIs),
                                               field("intfId", &E::intfId, &E::intfIdIs));

// The registrations. Attribute ids follow the declaration order, inherited fields first;
// the three hashing types add their computed `hash` after their fields.
Kel::TypeInfo const arpEntryType("Arp::ArpEntry", nullptr, {{"ipAddr", 0}, {"ethAddr", 1}});
Kel::TypeInfo const neighborEntryType("Arp::NeighborEntry", nullptr, {{"ip6Addr", 0}, {"ethAddr", 1}});
Kel::TypeInfo const arpGenEntryType("Arp::ArpGenEntry", nullptr, {{"ipGenAddr", 0}, {"ethAddr", 1}});
// Names its parent and adds only its own attribute, numbered on from the parent's 0 and 1. The
// parent is defined above it, so it is constructed before its address is passed on.
Kel::TypeInfo const arpEntryStatusType("Arp::ArpEntryStatus", &arpEntryType, {{"isStatic", 2}});
Kel::TypeInfo const arpGenEntryStatusType("Arp::ArpGenEntryStatus", &arpGenEntryType, {{"isStatic", 2}});
Kel::TypeInfo const neighborEntryKeyType("Arp::NeighborEntryKey", nullptr,
                                         {{"ip6Addr", 0}, {"intfId", 1}, {"hash", 2}});
Kel::TypeInfo const neighborEntryConfigType("Arp::NeighborEntryConfig", nullptr, {{"key", 0}, {"ethAddr", 1}});
Kel::TypeInfo const neighborEntryStatusType("Arp::NeighborEntryStatus", nullptr,
                                            {{"ip6Addr", 0}, {"ethAddr", 1}, {"isStatic", 2}});
Kel::TypeInfo const arpEntryInputType("Arp::ArpEntryInput", &arpEntryType, {{"priority", 2}});
Kel::TypeInfo const neighborEntryConfigInputType("Arp::NeighborEntryConfigInput", &neighborEntryConfigType,
                                                 {{"priority", 2}});
Kel::TypeInfo const monitoredNexthopEntryType("Arp::MonitoredNexthop::Entry", nullptr,
                                              {{"ipGenAddr", 0}, {"intfId", 1}, {"hash", 2}});
Kel::TypeInfo const ribNextHopEntryType("Arp::RibNextHop::Entry", nullptr,
                                        {{"ipGenAddr", 0}, {"intfId", 1}, {"hash", 2}});

}  // namespace

// The text doors of one type, given its registration and field table.
#define ARP_VALUE_TEXT_(T, TYPE, FIELDS)                                                                       \
  T::T(TextPos& pos, TextPos const& end) { sequenceToValue(pos, end, this); }                                 \
  Kel::String8 valueToStrep(T const& v) { return text(TYPE.name(), v, FIELDS); }                              \
  std::ostream& operator<<(std::ostream& os, T const& v) { return os << valueToStrep(v); }                    \
  void sequenceToValue(TextPos& pos, TextPos const& end, T* out) { read(pos, end, TYPE.name(), out, FIELDS); }

// Each line needs the type's registration and field table to be defined above. The type names
// given here resolve in Arp.
ARP_VALUE_TEXT_(ArpEntry, arpEntryType, arpEntryFields)
ARP_VALUE_TEXT_(NeighborEntry, neighborEntryType, neighborEntryFields)
ARP_VALUE_TEXT_(ArpGenEntry, arpGenEntryType, arpGenEntryFields)
ARP_VALUE_TEXT_(ArpEntryStatus, arpEntryStatusType, arpEntryStatusFields)
ARP_VALUE_TEXT_(ArpGenEntryStatus, arpGenEntryStatusType, arpGenEntryStatusFields)
ARP_VALUE_TEXT_(NeighborEntryKey, neighborEntryKeyType, neighborEntryKeyFields)
ARP_VALUE_TEXT_(NeighborEntryConfig, neighborEntryConfigType, neighborEntryConfigFields)
ARP_VALUE_TEXT_(NeighborEntryStatus, neighborEntryStatusType, neighborEntryStatusFields)
ARP_VALUE_TEXT_(ArpEntryInput, arpEntryInputType, arpEntryInputFields)
ARP_VALUE_TEXT_(NeighborEntryConfigInput, neighborEntryConfigInputType, neighborEntryConfigInputFields)

namespace MonitoredNexthop {
// Expanded inside the nested namespace so that Entry means this one and its sequenceToValue lands
// where argument-dependent lookup searches.
ARP_VALUE_TEXT_(Entry, monitoredNexthopEntryType, nextHopFields<Entry>)
}  // namespace MonitoredNexthop
namespace RibNextHop {
ARP_VALUE_TEXT_(Entry, ribNextHopEntryType, nextHopFields<Entry>)
}  // namespace RibNextHop

#undef ARP_VALUE_TEXT_

}  // namespace Arp
