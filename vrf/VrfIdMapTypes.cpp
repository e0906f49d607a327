/*
 * Holds the row type of the VRF table with its text form, and the Status entity that owns the
 * table. A row stores its name as a zero-terminated byte array, so building an entry from a string
 * can shorten the name, and nameString reads back what was kept. Status methods that change the
 * table do so first, then raise the version and notify, so a listener that looks up the identifier
 * finds the new state. The counters track calls and notifications separately.
 */
#include <Orvan/VrfIdMapTypes.h>

#include <Kel/Exception.h>
#include <Kel/ValueText.h>
#include <Vibro/Vibro.h>

#include <algorithm>
#include <cstring>

namespace Vrf {
namespace VrfIdMap {

// --- value types ----------------------------------------------------------------------------

VrfEntry::VrfEntry(VrfId key, Kel::String8 const& name) : key_(key) {
  // A name longer than nameBytes is cut here without an error; Writer::vrfIs detects that by
  // comparing nameString with the original.
  U32 n = std::min<U32>(name.bytes(), nameBytes);
  // As strncpy: the copy stops at an embedded zero byte, the rest of the span stays zero.
  for (U32 i = 0; i < n && name[i] != '\0'; ++i) name_.elementIs(VrfNameIndex(U8(i)), U8(name[i]));
  // Writes the terminator at index n, so ab is stored as 97, 98, 0.
  name_.elementIs(VrfNameIndex(U8(n)), 0);
}

// Stops at the first zero byte or at the end of the used elements, whichever comes first.
Kel::String8 VrfEntry::nameString() const {
  Kel::String8 s;
  for (U32 i = 0; i < name_.used(); ++i) {
    U8 b = name_[VrfNameIndex(U8(i))];
    if (b == 0) break;
    s.push_back(char(b));
  }
  return s;
}

namespace {

// An unmoved position means there was no digit. That case and a number beyond 32 bits, such as
// 4294967296, throw the same text.
U32 digits(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, char const* invalid) {
  auto start = pos;
  bool over = false;
  U32 v = Kel::dectol(pos, end, &over);
  if (pos == start || over) throw Kel::RangeException(invalid);
  return v;
}

void skipBlanks(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end) {
  while (pos != end && (*pos == ' ' || *pos == '\t' || *pos == '\n')) ++pos;
}

}  // namespace

void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfId* out) {
  *out = VrfId(digits(pos, end, "Invalid VrfId"));
}

void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfNameIndex* out) {
  U32 v = digits(pos, end, "Invalid VrfNameIndex");
  // Checked before the cast to U8, which would turn 256 into 0.
  if (v > VrfNameIndex::max) throw Kel::RangeException(VrfNameIndex::rangeErrorText);
  *out = VrfNameIndex(U8(v));
}

// The name is written as byte numbers, not characters, so ab appears as [97, 98, 0] with its
// terminator visible.
Kel::String8 valueToStrep(VrfEntry const& e) {
  Kel::String8 name = "[";
  VrfEntry::NameArray const& a = e.nameArray();
  for (U32 i = 0; i < a.used(); ++i) {
    if (i) name += ", ";
    name += std::to_string(a[VrfNameIndex(U8(i))]);
  }
  name += "]";
  return Kel::ValueText("Vrf::VrfIdMap::VrfEntry").field("key", e.key()).fieldText("name", name).str();
}

std::ostream& operator<<(std::ostream& os, VrfEntry const& e) { return os << valueToStrep(e); }

void sequenceToValue(Kel::String8::IteratorConst& pos, Kel::String8::IteratorConst const& end, VrfEntry* out) {
  *out = VrfEntry();
  // Fields are matched by name, and one that is absent keeps the default assigned above. Since
  // values go straight into *out, a throw can leave it partly filled.
  Kel::ValueTextReader in(pos, end, "Vrf::VrfIdMap::VrfEntry");
  Kel::String8 field;
  while (in.nextField(field)) {
    if (field == "key") {
      in.readField(field, [&] { out->keyIs(VrfId(U32(in.readUnsigned(0xFFFFFFFF)))); });
    } else if (field == "name") {
      in.readField(field, [&](auto& at, auto const& stop) {
        auto premature = [] { throw Kel::RangeException("premature end of value type VrfEntry"); };
        auto expect = [&](char c) {
          skipBlanks(at, stop);
          if (at == stop) premature();
          if (*at != c) throw Kel::RangeException(Kel::String8("invalid text of value type VrfEntry: expected '") + c + "'");
          ++at;
        };
        out->nameDelAll();
        expect('[');
        skipBlanks(at, stop);
        // A comma is required before each element but the first, and [] gives an empty name. If
        // the text runs out, the loop ends and the closing bracket check throws.
        for (U32 i = 0; at != stop && *at != ']'; ++i) {
          if (i) expect(',');
          U8 b = U8(in.readUnsigned(0xFF));
          out->nameIs(VrfNameIndex(U8(i)), b);  // the 102nd byte: the index type's range text
          skipBlanks(at, stop);
        }
        expect(']');
      });
    } else {
      in.noSuchAttribute(field);
    }
  }
}

// --- Status ---------------------------------------------------------------------------------

Kel::TypeInfo const& Status::typeInfo() {
  static Kel::TypeInfo const t("Vrf::VrfIdMap::Status", &Kel::Entity::typeInfo(),
                               {{"vrfIdToName", vrfIdToNameId}, {"vrfIdToNameControl", vrfIdToNameControlId}});
  return t;
}

Kel::TypeInfo const& Status::fwkType() const { return typeInfo(); }

// The table gets callbacks into this object, so changes it reports itself take the same
// notification path as those made through the methods below.
Status::Status(Kel::Name const& name)
    : Entity(name),
      vrfIdToName_("vrfIdToName", *this, [this](VrfId const& id) { vrfIdToNameNotify(id); },
                   [this] { vrfIdToNameNotifyCollection(); }),
      isCount_(Vibro::writer()->counterIs("vrfIdToNameIs")),
      delCount_(Vibro::writer()->counterIs("vrfIdToNameDel")),
      notifyCount_(Vibro::writer()->counterIs("vrfIdToNameNotify")) {}

Status::~Status() = default;

void Status::handleParent(Kel::Ptr<Kel::Entity> const&) { vrfIdToName_.handleParent(*this); }

void Status::vrfIdToNameIs(VrfEntry const& entry) {
  ++*isCount_;
  vrfIdToName_.safeWrite(entry);
  versionInc();
  vrfIdToNameNotify(entry.key());
}

// Removing an absent identifier counts as a call but neither raises the version nor notifies; it
// returns a default entry.
VrfEntry Status::vrfIdToNameDel(VrfId id) {
  ++*delCount_;
  VrfEntry removed;
  if (!vrfIdToName_.safeRemove(id, removed)) return VrfEntry();
  versionInc();
  vrfIdToNameNotify(id);
  return removed;
}

VrfEntry Status::vrfIdToNameDel(VrfIdToNameIterator& it) {
  if (!it.valid()) {
    // Counted here because the overload by identifier, which does its own counting, is not
    // reached.
    ++*delCount_;
    return VrfEntry();
  }
  return vrfIdToNameDel(it.key());
}

void Status::vrfIdToNameDelAll() {
  // Goes row by row, so listeners hear about each removed identifier.
  for (VrfIdToNameIterator it = vrfIdToNameIter(); it.valid(); vrfIdToNameIterInc(it)) vrfIdToNameDel(it);
}

void Status::vrfIdToNameCommit(VrfEntry const* slot) {
  KEL_ASSERT(slot != nullptr);
  ++*isCount_;
  // The key is copied before the commit, so that the notification does not depend on the slot
  // afterwards.
  VrfId key = slot->key();
  vrfIdToName_.safeDirectCommit();
  versionInc();
  vrfIdToNameNotify(key);
}

void Status::vrfIdToNameNotify(VrfId const& id) {
  // Counts even when nobody listens.
  ++*notifyCount_;
  if (notifiees()) notify(vrfIdToNameId, &NotifieeConst::onVrfIdToName, id);
}

void Status::vrfIdToNameNotifyCollection() { notify(vrfIdToNameId, &NotifieeConst::onVrfIdToNamekelImmediate); }

Kel::Ptr<Status> statusFactory(Kel::Name name) { return new Status(name); }

}  // namespace VrfIdMap
}  // namespace Vrf
