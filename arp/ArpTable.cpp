/*
 * Keeps two tables of ARP entries, an arp one and a neighbor one, and converts their keys and rows
 * to and from text. A change that succeeds through entryIs, entryDel or entryCommit follows one
 * path: count the call, change the table, raise the version, then notify by key, so whoever is
 * notified finds table and version already updated. The text readers take fields by name in
 * whatever order they come, and a key is nested inside its entry.
 */
#include <Orvan/ArpTable.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/ValueText.h>
#include <Vibro/Vibro.h>

#include <bit>
#include <cstdio>
#include <ostream>

namespace Arp {
namespace Table {

namespace {

// The hash is registered as an attribute only: valueToStrep leaves it out, and the reader treats
// it as an unknown field.
Kel::TypeInfo const arpKeyType("Arp::Table::ArpKey", nullptr,
                               {{"vrfId", 0}, {"intfId", 1}, {"addr", 2}, {"hash", 3}});
Kel::TypeInfo const arpEntryType("Arp::Table::ArpEntry", nullptr,
                                 {{"key", 0}, {"ethAddr", 1}, {"isStatic", 2}, {"isHostRoute", 3}, {"drumoString", 4}});
Kel::TypeInfo const statusType("Arp::Table::Status", &Kel::Entity::typeInfo(),
                               {{"arpEntry", Status::arpEntryId},
                                {"neighborEntry", Status::neighborEntryId},
                                {"arpEntryControl", Status::arpEntryControlId},
                                {"neighborEntryControl", Status::neighborEntryControlId}});

constexpr U32 hexIdBytes = 18;  // "0x" and sixteen digits

// The address as the key's texts show it: dotted for ipv4, otherwise the IPv6 text of the
// sixteen bytes as stored, whatever the family says.
Kel::String8 addrText(Orvan::IpGenAddr a) {
  if (a.af() == Orvan::AddressFamily::ipv4) return a.v4Addr().stringValue();
  // Mirrors the layout of IpGenAddr. bit_cast compiles only while both sizes agree, and a change
  // in the order of its fields must be repeated here.
  struct Image {
    U32 family;
    Orvan::Ip6Addr bytes;
  };
  return std::bit_cast<Image>(a).bytes.stringValue();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 'name' or '0x<sixteen hex digits>', the quotes included.
void readIntfId(TextPos& pos, TextPos const& end, Orvan::IntfId* out) {
  TextPos at = pos;
  // With its quotes the form is 20 characters: quote at 0, 0x at 1 and 2, digits at 3 to 18, quote
  // at 19. The length test comes first so that at[19] is not read past the end.
  if (end - at >= hexIdBytes + 2 && at[0] == '\'' && at[1] == '0' && at[2] == 'x' && at[hexIdBytes + 1] == '\'') {
    U64 v = 0;
    bool hex = true;
    for (U32 i = 3; i <= hexIdBytes && hex; ++i) {
      hex = isHex(at[i]);
      // The OR with 0x20 folds upper case to lower, so 'F' gives 5 + 10 = 15. After a non-hex
      // character v is meaningless, but the loop ends and v is dropped.
      v = v << 4 | U64(at[i] <= '9' ? at[i] - '0' : (at[i] | 0x20) - 'a' + 10);
    }
    if (hex) {
      *out = Orvan::IntfId(v);
      pos = at + hexIdBytes + 2;
      return;
    }
  }
  // pos has not moved yet, so the name parser starts at the opening quote even when the digit
  // check failed halfway.
  Orvan::sequenceToValue(pos, end, out);
}

}  // namespace

// --- value types ----------------------------------------------------------------------------

bool intfIdName(Orvan::IntfId id, Kel::String8* name, bool full) {
  // The exception leaves before the assignment, so *name is unchanged when false is returned.
  // Other exception types pass through to the caller.
  try {
    *name = full ? id.stringValue() : id.shortName();
    return true;
  } catch (Kel::RangeException const&) {
    return false;
  }
}

Kel::String8 intfIdText(Orvan::IntfId id, bool full) {
  Kel::String8 name;
  if (intfIdName(id, &name, full)) return name;
  // Room for eighteen characters and the null. The width is fixed because readIntfId accepts
  // exactly sixteen digits: id 0x1a is written as 0x000000000000001a.
  char buf[hexIdBytes + 1];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(id.intfId()));
  return buf;
}

ArpKey::ArpKey(TextPos& pos, TextPos const& end) { sequenceToValue(pos, end, this); }

// The quotes around the interface id are added here because intfIdText returns it bare and
// readIntfId looks for them.
Kel::String8 valueToStrep(ArpKey const& k) {
  return Kel::ValueText(arpKeyType.name())
      .field("vrfId", k.vrfId().value())
      .fieldText("intfId", "'" + intfIdText(k.intfId()) + "'")
      .fieldText("addr", addrText(k.addr()))
      .str();
}

std::ostream& operator<<(std::ostream& os, ArpKey const& k) { return os << valueToStrep(k); }

// Starting from a default key means that fields absent from the text keep their defaults and
// nothing of the old *out survives.
void sequenceToValue(TextPos& pos, TextPos const& end, ArpKey* out) {
  *out = ArpKey();
  Kel::ValueTextReader in(pos, end, arpKeyType.name());
  Kel::String8 field;
  while (in.nextField(field)) {
    if (field == "vrfId") {
      in.readField(field, [&] { out->vrfIdIs(Vrf::VrfIdMap::VrfId(U32(in.readUnsigned(0xFFFFFFFF)))); });
    } else if (field == "intfId") {
      in.readField(field, [&](TextPos& at, TextPos const& stop) {
        Orvan::IntfId id;
        readIntfId(at, stop, &id);
        out->intfIdIs(id);
      });
    } else if (field == "addr") {
      in.readField(field, [&](TextPos& at, TextPos const& stop) {
        Orvan::IpGenAddr a;
        Orvan::sequenceToValue(at, stop, &a);
        out->addrIs(a);
      });
    } else {
      in.noSuchAttribute(field);
    }
  }
}

ArpEntry::ArpEntry(TextPos& pos, TextPos const& end) { sequenceToValue(pos, end, this); }

// Gives [vrf,intf,addr]mac,static Y,host N on one line, with the short interface name where there
// is one.
Kel::String8 ArpEntry::drumoString() const {
  ArpKey const k = key();
  return "[" + std::to_string(k.vrfId().value()) + "," + intfIdText(k.intfId(), false) + "," + addrText(k.addr()) +
         "]" + ethAddr().displayString() + ",static " + (isStatic() ? "Y" : "N") + ",host " +
         (isHostRoute() ? "Y" : "N");
}

Kel::String8 valueToStrep(ArpEntry const& e) {
  return Kel::ValueText(arpEntryType.name())
      .fieldText("key", valueToStrep(e.key()))
      .field("ethAddr", e.ethAddr())
      .field("isStatic", e.isStatic())
      .field("isHostRoute", e.isHostRoute())
      .str();
}

std::ostream& operator<<(std::ostream& os, ArpEntry const& e) { return os << valueToStrep(e); }

void sequenceToValue(TextPos& pos, TextPos const& end, ArpEntry* out) {
  *out = ArpEntry();
  Kel::ValueTextReader in(pos, end, arpEntryType.name());
  Kel::String8 field;
  while (in.nextField(field)) {
    if (field == "key") {
      in.readField(field, [&](TextPos& at, TextPos const& stop) {
        // The key is read into a local and stored whole, so a read that throws leaves no half-read
        // key in *out.
        ArpKey k;
        sequenceToValue(at, stop, &k);
        out->keyIs(k);
      });
    } else if (field == "ethAddr") {
      in.readField(field, [&](TextPos& at, TextPos const& stop) {
        Orvan::EthAddr a;
        Orvan::sequenceToValue(at, stop, &a);
        out->ethAddrIs(a);
      });
    } else if (field == "isStatic") {
      in.readField(field, [&] { out->isStaticIs(in.readBool()); });
    } else if (field == "isHostRoute") {
      in.readField(field, [&] { out->isHostRouteIs(in.readBool()); });
    } else {
      in.noSuchAttribute(field);
    }
  }
}

// --- Status ---------------------------------------------------------------------------------

Kel::TypeInfo const& Status::typeInfo() { return statusType; }

Kel::TypeInfo const& Status::fwkType() const { return statusType; }

// Both tables call back through lambdas that hold this, so the object must stay at its address
// while they live. Counters are fetched once, and later calls only increment through the kept
// pointers.
Status::Status(Kel::Name const& name)
    : Entity(name),
      neighborEntry_("neighborEntry", *this, [this](ArpKey const& k) { neighborEntryNotify(k); },
                     [this] { neighborEntryNotifyCollection(); }),
      neighborCounts_{Vibro::writer()->counterIs("neighborEntryIs"), Vibro::writer()->counterIs("neighborEntryDel"),
                      Vibro::writer()->counterIs("neighborEntryNotify")},
      arpCounts_{Vibro::writer()->counterIs("arpEntryIs"), Vibro::writer()->counterIs("arpEntryDel"),
                 Vibro::writer()->counterIs("arpEntryNotify")},
      arpEntry_("arpEntry", *this, [this](ArpKey const& k) { arpEntryNotify(k); },
                [this] { arpEntryNotifyCollection(); }) {}

Status::~Status() = default;

// The argument is ignored: each table is handed this Status, its owner, and not the new parent.
void Status::handleParent(Kel::Ptr<Kel::Entity> const&) {
  arpEntry_.handleParent(*this);
  neighborEntry_.handleParent(*this);
}

// Writes the row without a count, a version step or a notification; entryIs does all three.
ArpEntry Status::newEntry(Which w, ArpEntry const& entry) {
  table(w).safeWrite(entry);
  return entry;
}

// No comparison is made with the old row, so writing an equal entry again still raises the version
// and notifies.
void Status::entryIs(Which w, ArpEntry const& entry) {
  ++*counters(w).is;
  table(w).safeWrite(entry);
  versionInc();
  entryNotify(w, entry.key());
}

// The counter records attempts, so an absent key is counted too, but it yields a default entry
// with no version step or notification.
ArpEntry Status::entryDel(Which w, ArpKey const& key) {
  ++*counters(w).del;
  ArpEntry removed;
  if (!table(w).safeRemove(key, removed)) return ArpEntry();
  versionInc();
  entryNotify(w, key);
  return removed;
}

// An invalid iterator is counted here because the key overload, which does its own counting, is
// not reached. Either way one call counts once.
ArpEntry Status::entryDel(Which w, Iterator& it) {
  if (!it.valid()) {
    ++*counters(w).del;
    return ArpEntry();
  }
  return entryDel(w, it.key());
}

// Going through entryDel gives each row its own count, version step and notification: three rows
// cause three of each, an empty table none.
void Status::entryDelAll(Which w) {
  // Rows stay where they are when one is removed, so the walk survives each removal.
  table(w).safeForEach([&](ArpEntry const& row) { entryDel(w, row.key()); });
}

// The slot must not be null and serves only to supply the key. The key is copied before the
// commit, so the slot is not read afterwards.
void Status::entryCommit(Which w, ArpEntry const* slot) {
  KEL_ASSERT(slot != nullptr);
  ++*counters(w).is;
  ArpKey const key = slot->key();
  table(w).safeDirectCommit();
  versionInc();
  entryNotify(w, key);
}

void Status::entryNotify(Which w, ArpKey const& key) const {
  ++*counters(w).notify;
  if (w == Which::arp)
    notify(arpEntryId, &NotifieeConst::onArpEntry, key);
  else
    notify(neighborEntryId, &NotifieeConst::onNeighborEntry, key);
}

Kel::Ptr<Status> statusFactory(Kel::Name name) { return new Status(name); }

}  // namespace Table
}  // namespace Arp
