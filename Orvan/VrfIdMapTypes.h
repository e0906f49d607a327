#pragma once
// VRF identifiers and the shared table "vrfIdToName" that maps them to VRF names.
//
// One process writes the table (Vrf::VrfIdMap::Writer); any number of processes read it
// through their own Status, which attaches when it gets a parent. A row is a VrfEntry: the
// identifier and the name in a fixed 101-byte array with a used length, stored as its byte
// image, so every process built for this host reads it alike.
#include <Kel/Entity.h>
#include <Kel/PodArray.h>
#include <Kel/String8.h>
#include <KelDrumo/DrumoMap.h>
#include <Orvan/ValueType.h>

#include <ostream>

namespace Vrf {
namespace VrfIdMap {

// 0 is the VRF named "default"; 0xFFFFFFFF is no identifier. Adding wraps, unchecked.
class VrfId : public Orvan::ValueOf<VrfId, U32, Orvan::Compare::ordering> {
 public:
  using ValueOf::ValueOf;
  static constexpr VrfId defaultVrf() noexcept { return VrfId(0); }
  static constexpr VrfId null() noexcept { return VrfId(0xFFFFFFFF); }
  static constexpr VrfId last() noexcept { return VrfId(0xFFFFFFFF); }
  constexpr U32 hash() const noexcept { return value(); }
  constexpr VrfId& operator+=(VrfId o) noexcept {
    valueIs(value() + o.value());
    return *this;
  }
  friend constexpr VrfId operator+(VrfId a, VrfId b) noexcept { return a += b; }
};

// An index into a VRF name's bytes, 0..100. Construction refuses more; adding wraps modulo
// 256 unchecked (the name array then refuses the index).
class VrfNameIndex : public Orvan::RangeValueOf<VrfNameIndex, U8, 0, 100, Orvan::Compare::ordering> {
 public:
  static constexpr char rangeErrorText[] = "VrfNameIndex::value < VrfNameIndex::min or > VrfNameIndex::max not allowed";
  using RangeValueOf::RangeValueOf;
  VrfNameIndex& operator+=(VrfNameIndex o) noexcept {
    ValueOf::valueIs(U8(value() + o.value()));
    return *this;
  }
  friend VrfNameIndex operator+(VrfNameIndex a, VrfNameIndex b) noexcept { return a += b; }
};

// One row. The default entry (key null, empty name) is what a lookup of an absent
// identifier gives.
class VrfEntry {
 public:
  using NameArray = Kelo::PodArray<U8, VrfNameIndex, 101>;
  static constexpr U32 nameBytes = 100;  // the longest name a row holds

  VrfEntry() noexcept : key_(VrfId::null()) {}
  explicit VrfEntry(VrfId key) noexcept : key_(key) {}
  // Bytes unset, for the table's lookup to copy a whole row into.
  explicit VrfEntry(Kel::NoInit) noexcept : name_(Kel::noInit) {}
  // The stored form of a name: its first min(length, 100) bytes copied as strncpy does (up to
  // an embedded zero byte), a zero byte after them, used length min(length, 100) + 1.
  VrfEntry(VrfId key, Kel::String8 const& name);

  VrfId key() const noexcept { return key_; }
  void keyIs(VrfId k) noexcept { key_ = k; }
  U8 name(VrfNameIndex i) const noexcept { return name_[i]; }
  void nameIs(VrfNameIndex i, U8 byte) { name_.elementIs(i, byte); }
  void nameDel(VrfNameIndex i) { name_.elementDel(i); }
  void nameDelAll() noexcept { name_.elementDelAll(); }
  NameArray const& nameArray() const noexcept { return name_; }
  // The name read back: the bytes up to the first zero byte.
  Kel::String8 nameString() const;

  // Equal keys, used lengths and bytes over the used length.
  bool operator==(VrfEntry const& o) const noexcept { return key_ == o.key_ && name_ == o.name_; }

 private:
  VrfId key_;
  NameArray name_;
};

// Decimal digits; Kel::RangeException "Invalid VrfId" for none or more than 32 bits.
void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfId* out);
// Decimal digits; above 100 the range text of VrfNameIndex.
void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfNameIndex* out);
// Value('Vrf::VrfIdMap::VrfEntry', ** {'key': 5, 'name': [97, 98, 0]})
Kel::String8 valueToStrep(VrfEntry const& e);
std::ostream& operator<<(std::ostream& os, VrfEntry const& e);
void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfEntry* out);

// The table entity, one per process and table. Its changes count on three Vibro counters,
// "vrfIdToNameIs", "vrfIdToNameDel" and "vrfIdToNameNotify".
class Status : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { vrfIdToNameId = Kel::firstAttributeId, vrfIdToNameControlId };
  class NotifieeConst : public Kel::NotifieeOf<Status, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onVrfIdToName(VrfId) {}
    virtual void onVrfIdToNamekelImmediate() {}
    virtual void onVrfIdToName() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    Status* notifier() const { return const_cast<Status*>(NotifieeConst::notifier()); }
  };
  using Table = KelDrumo::DrumoMap<VrfId, VrfEntry>;
  using VrfIdToNameIterator = Table::Iterator;

  explicit Status(Kel::Name const& name);
  ~Status() override;

  // Attaches the table at this entity's place in the tree.
  void handleParent(Kel::Ptr<Kel::Entity> const&) override;

  // The row of id, or VrfEntry(); a corruption goes to the table's handler.
  [[gnu::always_inline]] VrfEntry vrfIdToName(VrfId id) const { return vrfIdToName_.safeLookup(id); }
  VrfIdToNameIterator vrfIdToNameIter() const { return vrfIdToName_.first(); }
  void vrfIdToNameIterInc(VrfIdToNameIterator& it) const { vrfIdToName_.next(it); }
  U32 vrfIdToNames() const { return vrfIdToName_.members(); }
  // Insert or replace; a row identical to the stored one still counts and notifies. A full
  // table: Kel::MemoryLimitExceededException, after the counter.
  void vrfIdToNameIs(VrfEntry const& entry);
  VrfEntry vrfIdToNameDel(VrfId id);
  VrfEntry vrfIdToNameDel(VrfIdToNameIterator& it);
  void vrfIdToNameDelAll();
  // Publishes the row staged by the table's directWrite().
  void vrfIdToNameCommit(VrfEntry const* slot);
  void vrfIdToNameNotify(VrfId const& id);
  void vrfIdToNameNotifyCollection();
  KelDrumo::CollectionControl const& vrfIdToNameControl() const noexcept { return vrfIdToName_.control(); }
  // The binding itself: its handler, its test hook, its direct writes.
  Table& vrfIdToNameTable() noexcept { return vrfIdToName_; }
  Table const& vrfIdToNameTable() const noexcept { return vrfIdToName_; }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 private:
  Table vrfIdToName_;
  U64* isCount_;
  U64* delCount_;
  U64* notifyCount_;
};

Kel::Ptr<Status> statusFactory(Kel::Name name);

}  // namespace VrfIdMap
}  // namespace Vrf
