#pragma once
// Sample: an entity carrying a shared-memory table. Every Status with a table copies this
// shape:
// - the row type has the exact image other processes read: packed where the host would pad,
//   its size and offsets asserted, no pointer; the key type has hash() and ==. A packed field
//   may sit unaligned: read it by value (U64(k.id)), never bind a reference to it;
// - the table is a KelDrumo::DrumoMap member, bound with the entity's xNotify(key) and
//   xNotifyCollection(), attached from handleParent;
// - operations use the safe forms; a change counts, stores, counts a version and notifies
//   synchronously (a reader's binding calls xNotify for the writer's changes, a turn later);
// - counters are Vibro cells fetched at construction.
#include <Kel/Entity.h>
#include <KelDrumo/DrumoMap.h>
#include <Vibro/Vibro.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Sample {

#pragma pack(push, 4)
struct SampleKey {
  U32 vrf = 0;
  U64 id = 0;  // at offset 4: the pack keeps the host from padding it to 8
  U32 hash() const noexcept { return U32(id * 0x9E3779B97F4A7C15ull >> 32) ^ vrf; }
  bool operator==(SampleKey const&) const = default;
};

struct SampleRow {
  SampleKey k;
  char text[24] = {};
  U32 flags = 0;
  SampleKey key() const noexcept { return k; }
  bool operator==(SampleRow const& o) const { return k == o.k && std::memcmp(text, o.text, sizeof text) == 0 && flags == o.flags; }
};
#pragma pack(pop)
static_assert(sizeof(SampleKey) == 12 && offsetof(SampleKey, id) == 4);
static_assert(sizeof(SampleRow) == 40 && offsetof(SampleRow, flags) == 36);

class SampleTable : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { rowId = Kel::firstAttributeId };
  class NotifieeConst : public Kel::NotifieeOf<SampleTable, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onRow(SampleKey const&) {}
    virtual void onRowkelImmediate() {}
    virtual void onRow() {}
  };
  using Table = KelDrumo::DrumoMap<SampleKey, SampleRow>;

  explicit SampleTable(Kel::Name const& name) : Entity(name) {}

  void handleParent(Kel::Ptr<Kel::Entity> const&) override { rows_.handleParent(*this); }
  SampleRow row(SampleKey const& k) const { return rows_.safeLookup(k); }
  void rowIs(SampleRow const& r) {
    ++*isCount_;
    rows_.safeWrite(r);
    versionInc();
    rowNotify(r.key());
  }
  SampleRow rowDel(SampleKey const& k) {
    SampleRow removed;
    if (!rows_.safeRemove(k, removed)) return SampleRow();
    versionInc();
    rowNotify(k);
    return removed;
  }
  void rowNotify(SampleKey const& k) {
    ++*notifyCount_;
    notify(rowId, &NotifieeConst::onRow, k);
  }
  void rowNotifyCollection() { notify(rowId, &NotifieeConst::onRowkelImmediate); }
  Table& rows() { return rows_; }
  Table const& rows() const { return rows_; }

 private:
  Table rows_{"rows", *this, [this](SampleKey const& k) { rowNotify(k); }, [this] { rowNotifyCollection(); }};
  U64* isCount_ = Vibro::writer()->counterIs("sampleRowIs");
  U64* notifyCount_ = Vibro::writer()->counterIs("sampleRowNotify");
};

inline SampleRow sampleRow(U32 vrf, U64 id, char const* text, U32 flags = 0) {
  SampleRow r;
  r.k = SampleKey{vrf, id};
  std::memcpy(r.text, text, std::min(std::strlen(text), sizeof r.text));
  r.flags = flags;
  return r;
}

}  // namespace Sample
