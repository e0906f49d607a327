#pragma once
// The shared ARP table: the rows one process of the platform writes for every VRF's ARP
// (IPv4) and neighbour (IPv6) bindings, in the two shared-memory tables "arpEntry" and
// "neighborEntry" that every other process attaches and reads.
//
// A row is stored as its exact 40-byte image, the one every process agrees on:
//   0 vrfId (U32), 4 intfId (U64), 12 family (U32), 16 address bytes (network order),
//   32 MAC (wire order), 38 isStatic, 39 isHostRoute (one byte each)
// with the integers in host order and no padding. The key packs the 64-bit identifier at
// offset 4, which this host would align to 8: its accessors return copies, never a reference
// into the row. A row comes from another process, so nothing in it is trusted: the family may
// be any number, a flag byte may hold any value (non-zero reads true), and the interface may
// be of a type this process's registry does not know (its texts print it as 0x and sixteen
// hex digits instead of a name).
//
// The tables themselves do not look at the family; the writer's convention puts IPv4 rows in
// "arpEntry" and IPv6 rows in "neighborEntry".
#include <Kel/Entity.h>
#include <Kel/String8.h>
#include <KelDrumo/DrumoMap.h>
#include <Orvan/EthAddr.h>
#include <Orvan/IntfId.h>
#include <Orvan/IpGenAddr.h>
#include <Orvan/Ordering.h>
#include <Orvan/VrfIdMapTypes.h>

#include <cstddef>
#include <iosfwd>

namespace Arp {
namespace Table {

using TextPos = Kel::String8::IteratorConst;

#pragma pack(push, 4)

class ArpKey : public Orvan::OrderFromLess<ArpKey> {
 public:
  // VRF null, the empty interface, an ipunknown address: what an absent row's key reads.
  constexpr ArpKey() noexcept = default;
  constexpr ArpKey(Vrf::VrfIdMap::VrfId vrfId, Orvan::IntfId intfId, Orvan::IpGenAddr addr) noexcept
      : vrfId_(vrfId.value()), intfId_(intfId.intfId()), addr_(addr) {}
  // Reads the text form and leaves pos behind it; Kel::RangeException on bad text.
  ArpKey(TextPos& pos, TextPos const& end);

  constexpr Vrf::VrfIdMap::VrfId vrfId() const noexcept { return Vrf::VrfIdMap::VrfId(vrfId_); }
  constexpr void vrfIdIs(Vrf::VrfIdMap::VrfId v) noexcept { vrfId_ = v.value(); }
  constexpr Orvan::IntfId intfId() const noexcept { return Orvan::IntfId(U64(intfId_)); }
  constexpr void intfIdIs(Orvan::IntfId v) noexcept { intfId_ = v.intfId(); }
  constexpr Orvan::IpGenAddr addr() const noexcept { return addr_; }
  constexpr void addrIs(Orvan::IpGenAddr v) noexcept { addr_ = v; }

  // vrfId ^ the interface's hash ^ the hash of the sixteen address bytes; the family takes no
  // part, so every process places a key alike.
  constexpr U32 hash() const noexcept { return vrfId_ ^ intfId().hash() ^ addr_.hash(); }

  friend constexpr bool operator==(ArpKey const& a, ArpKey const& b) noexcept {
    return a.vrfId_ == b.vrfId_ && U64(a.intfId_) == U64(b.intfId_) && a.addr_ == b.addr_;
  }
  // By vrfId, then intfId (unsigned), then the family number and the sixteen bytes.
  friend constexpr bool operator<(ArpKey const& a, ArpKey const& b) noexcept {
    if (a.vrfId_ != b.vrfId_) return a.vrfId_ < b.vrfId_;
    if (U64(a.intfId_) != U64(b.intfId_)) return U64(a.intfId_) < U64(b.intfId_);
    return a.addr_ < b.addr_;
  }

 private:
  friend struct ImageLayout;
  U32 vrfId_ = 0xFFFFFFFF;
  U64 intfId_ = Orvan::IntfId::emptyIntfId;
  Orvan::IpGenAddr addr_;
};

class ArpEntry {
 public:
  constexpr ArpEntry() noexcept = default;
  constexpr ArpEntry(ArpKey const& key, Orvan::EthAddr ethAddr, bool isStatic, bool isHostRoute) noexcept
      : key_(key), ethAddr_(ethAddr), isStatic_(isStatic), isHostRoute_(isHostRoute) {}
  ArpEntry(TextPos& pos, TextPos const& end);

  // The table key of the row.
  constexpr ArpKey key() const noexcept { return key_; }
  constexpr void keyIs(ArpKey const& v) noexcept { key_ = v; }
  constexpr Orvan::EthAddr ethAddr() const noexcept { return ethAddr_; }
  constexpr void ethAddrIs(Orvan::EthAddr v) noexcept { ethAddr_ = v; }
  constexpr bool isStatic() const noexcept { return isStatic_ != 0; }
  constexpr void isStaticIs(bool v) noexcept { isStatic_ = v; }
  constexpr bool isHostRoute() const noexcept { return isHostRoute_ != 0; }
  constexpr void isHostRouteIs(bool v) noexcept { isHostRoute_ = v; }

  // "[vrfId,short interface name,address]MAC as 0011.2233.4455,static Y|N,host Y|N"
  Kel::String8 drumoString() const;

  // The flags compare as the truth they read, whatever non-zero byte holds them.
  friend constexpr bool operator==(ArpEntry const& a, ArpEntry const& b) noexcept {
    return a.key_ == b.key_ && a.ethAddr_ == b.ethAddr_ && a.isStatic() == b.isStatic() &&
           a.isHostRoute() == b.isHostRoute();
  }

 private:
  friend struct ImageLayout;
  ArpKey key_;
  Orvan::EthAddr ethAddr_;
  U8 isStatic_ = 0;
  U8 isHostRoute_ = 0;
};

#pragma pack(pop)

// The image every process of the platform reads.
struct ImageLayout {
  static_assert(sizeof(ArpKey) == 32 && alignof(ArpKey) == 4);
  static_assert(offsetof(ArpKey, vrfId_) == 0 && offsetof(ArpKey, intfId_) == 4 && offsetof(ArpKey, addr_) == 12);
  static_assert(sizeof(ArpEntry) == 40 && alignof(ArpEntry) == 4);
  static_assert(offsetof(ArpEntry, key_) == 0 && offsetof(ArpEntry, ethAddr_) == 32 &&
                offsetof(ArpEntry, isStatic_) == 38 && offsetof(ArpEntry, isHostRoute_) == 39);
};
// The address: the family at 12, its sixteen bytes at 16.
static_assert(sizeof(Orvan::IpGenAddr) == 20 && sizeof(Orvan::EthAddr) == 6);

// The interface's full (or short) name into *name; false, *name untouched, when this
// process's registry has no name for it.
bool intfIdName(Orvan::IntfId id, Kel::String8* name, bool full = true);
// The name, or "0x" and sixteen hex digits where there is none; never throws.
Kel::String8 intfIdText(Orvan::IntfId id, bool full = true);

// Value('Arp::Table::ArpKey', ** {'vrfId': 0, 'intfId': 'Ethernet1', 'addr': 10.0.0.1}); an
// address of a family other than ipv4 prints as the IPv6 text of its sixteen bytes.
Kel::String8 valueToStrep(ArpKey const& k);
std::ostream& operator<<(std::ostream& os, ArpKey const& k);
// Reads that form; an interface text of 0x and sixteen hex digits is read as the number.
void sequenceToValue(TextPos& pos, TextPos const& end, ArpKey* out);
// Value('Arp::Table::ArpEntry', ** {'key': <key text>, 'ethAddr': 00:11:22:33:44:55,
// 'isStatic': False, 'isHostRoute': True})
Kel::String8 valueToStrep(ArpEntry const& e);
std::ostream& operator<<(std::ostream& os, ArpEntry const& e);
void sequenceToValue(TextPos& pos, TextPos const& end, ArpEntry* out);

// The entity carrying both tables in one process. The writing process changes rows through it
// (each change counted on Vibro counters, a version counted and notified synchronously); a
// reading process holds it const, looks rows up, walks them and hears of every key the writer
// changed at a later loop turn. A lookup that meets a corruption reads as an absent row.
//
// Counters per table, for "arpEntry" (and likewise "neighborEntry..."): "arpEntryIs" (every
// insert and commit, also one the table refuses), "arpEntryDel" (every removal, also of an
// absent key), "arpEntryNotify" (every key notified, also with nobody listening).
class Status : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId {
    arpEntryId = Kel::firstAttributeId,
    neighborEntryId,
    arpEntryControlId,
    neighborEntryControlId,
  };
  class NotifieeConst : public Kel::NotifieeOf<Status, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onArpEntry(ArpKey const&) {}
    virtual void onArpEntrykelImmediate() {}
    virtual void onArpEntry() {}
    virtual void onNeighborEntry(ArpKey const&) {}
    virtual void onNeighborEntrykelImmediate() {}
    virtual void onNeighborEntry() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Status* notifier() const { return const_cast<Status*>(NotifieeConst::notifier()); }
  };
  using Table = KelDrumo::DrumoMap<ArpKey, ArpEntry>;
  using Iterator = Table::Iterator;

  explicit Status(Kel::Name const& name);
  ~Status() override;

  // Attaches "arpEntry", then "neighborEntry", at this entity's place in the tree.
  void handleParent(Kel::Ptr<Kel::Entity> const&) override;

  // The row of key, or ArpEntry(); nothing counted, nobody told.
  ArpEntry arpEntry(ArpKey const& key) const { return arpEntry_.safeLookup(key); }
  Iterator arpEntryIter() const { return arpEntry_.first(); }
  void arpEntryIterInc(Iterator& it) const { arpEntry_.next(it); }
  U32 arpEntries() const { return arpEntry_.members(); }
  // Stores the row and does nothing else.
  ArpEntry newArpEntry(ArpEntry const& entry) { return newEntry(Which::arp, entry); }
  // Insert or replace, counted and notified; a row equal to the stored one too. A full table:
  // Kel::MemoryLimitExceededException after the counter, nothing else.
  void arpEntryIs(ArpEntry const& entry) { entryIs(Which::arp, entry); }
  // The removed row, or ArpEntry() when there was none.
  ArpEntry arpEntryDel(ArpKey const& key) { return entryDel(Which::arp, key); }
  ArpEntry arpEntryDel(Iterator& it) { return entryDel(Which::arp, it); }
  // Every row removed, each counted and notified; a corruption met on the walk ends it.
  void arpEntryDelAll() { entryDelAll(Which::arp); }
  // Publishes the row staged by the table's directWrite().
  void arpEntryCommit(ArpEntry const* slot) { entryCommit(Which::arp, slot); }
  void arpEntryNotify(ArpKey const& key) const { entryNotify(Which::arp, key); }
  void arpEntryNotifyCollection() const { notify(arpEntryId, &NotifieeConst::onArpEntrykelImmediate); }
  KelDrumo::CollectionControl const& arpEntryControl() const noexcept { return arpEntry_.control(); }
  // The binding itself: its corruption handler, its test hook, its in-place writes.
  Table& arpEntryTable() noexcept { return arpEntry_; }
  Table const& arpEntryTable() const noexcept { return arpEntry_; }

  ArpEntry neighborEntry(ArpKey const& key) const { return neighborEntry_.safeLookup(key); }
  Iterator neighborEntryIter() const { return neighborEntry_.first(); }
  void neighborEntryIterInc(Iterator& it) const { neighborEntry_.next(it); }
  U32 neighborEntries() const { return neighborEntry_.members(); }
  ArpEntry newNeighborEntry(ArpEntry const& entry) { return newEntry(Which::neighbor, entry); }
  void neighborEntryIs(ArpEntry const& entry) { entryIs(Which::neighbor, entry); }
  ArpEntry neighborEntryDel(ArpKey const& key) { return entryDel(Which::neighbor, key); }
  ArpEntry neighborEntryDel(Iterator& it) { return entryDel(Which::neighbor, it); }
  void neighborEntryDelAll() { entryDelAll(Which::neighbor); }
  void neighborEntryCommit(ArpEntry const* slot) { entryCommit(Which::neighbor, slot); }
  void neighborEntryNotify(ArpKey const& key) const { entryNotify(Which::neighbor, key); }
  void neighborEntryNotifyCollection() const {
    notify(neighborEntryId, &NotifieeConst::onNeighborEntrykelImmediate);
  }
  KelDrumo::CollectionControl const& neighborEntryControl() const noexcept { return neighborEntry_.control(); }
  Table& neighborEntryTable() noexcept { return neighborEntry_; }
  Table const& neighborEntryTable() const noexcept { return neighborEntry_; }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  enum class Which { arp, neighbor };
  struct Counters {
    U64* is;
    U64* del;
    U64* notify;
  };
  Table& table(Which w) noexcept { return w == Which::arp ? arpEntry_ : neighborEntry_; }
  Counters const& counters(Which w) const noexcept { return w == Which::arp ? arpCounts_ : neighborCounts_; }
  ArpEntry newEntry(Which w, ArpEntry const& entry);
  void entryIs(Which w, ArpEntry const& entry);
  ArpEntry entryDel(Which w, ArpKey const& key);
  ArpEntry entryDel(Which w, Iterator& it);
  void entryDelAll(Which w);
  void entryCommit(Which w, ArpEntry const* slot);
  void entryNotify(Which w, ArpKey const& key) const;

  // In the platform's order: "neighborEntry" bound, the six counters, "arpEntry" bound.
  Table neighborEntry_;
  Counters neighborCounts_;
  Counters arpCounts_;
  Table arpEntry_;
};

// A new Status named name, its counters registered, its tables bound but not attached.
Kel::Ptr<Status> statusFactory(Kel::Name name);

}  // namespace Table
}  // namespace Arp
