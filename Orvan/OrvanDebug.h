#pragma once
// A debugging aid: the last 256 packets handed to a log, kept by reference in a ring. Logging
// is cheap enough for every packet of a busy path: one reference change, no copy, and no
// notification (observers read the attributes when they want to).
#include <Orvan/Pkt.h>

#include <Kel/Entity.h>
#include <Kel/String8.h>

#include <array>
#include <ostream>

namespace Orvan {

// A slot of the packet ring, 0 to 255.
class PacketLogIndex {
 public:
  static constexpr U32 min = 0;
  static constexpr U32 max = 255;
  // Outside the range: Kel::RangeException.
  explicit PacketLogIndex(U32 v = 0);
  U32 value() const noexcept { return value_; }
  auto operator<=>(PacketLogIndex const&) const = default;
  U32 hash() const noexcept { return value_; }

 private:
  U32 value_;
};

inline Kel::String8 valueToStrep(PacketLogIndex i) { return Kel::String8(std::to_string(i.value())); }
inline std::ostream& operator<<(std::ostream& os, PacketLogIndex i) { return os << i.value(); }

class PacketLog : public Kel::Entity {
 public:
  enum AttrId : Kel::AttributeId { packetRingId = Kel::firstAttributeId, newPacketId, writeIndexId, loggedPacketsId };
  class NotifieeConst : public Kel::NotifieeOf<PacketLog, Kel::Entity::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onPacketRing(PacketLogIndex) {}
    virtual void onPacketRing() {}
    virtual void onWriteIndex() {}
    virtual void onLoggedPackets() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    PacketLog* notifier() const { return const_cast<PacketLog*>(NotifieeConst::notifier()); }
  };
  static constexpr U32 ringSize = PacketLogIndex::max + 1;

  static Kel::Ptr<PacketLog> PacketLogIs(Kel::Name const& name);

  Pkt::Ptr packetRing(PacketLogIndex i) const { return packetRing_[i.value()]; }
  void packetRingIs(PacketLogIndex i, Pkt::Ptr const& pkt);
  void packetRingDel(PacketLogIndex i) { packetRingIs(i, Pkt::Ptr()); }
  void packetRingDelAll();
  // Logs pkt in slot writeIndex and moves on. A null pkt empties the slot and counts too.
  void newPacketIs(Pkt::Ptr const& pkt);
  U32 writeIndex() const noexcept { return writeIndex_; }
  void writeIndexIs(U32 v) {
    if (attrIs(writeIndex_, v)) notify(writeIndexId, &NotifieeConst::onWriteIndex);
  }
  U64 loggedPackets() const noexcept { return loggedPackets_; }
  void loggedPacketsIs(U64 v) {
    if (attrIs(loggedPackets_, v)) notify(loggedPacketsId, &NotifieeConst::onLoggedPackets);
  }

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit PacketLog(Kel::Name const& name) : Entity(name) {}

 private:
  std::array<Pkt::Ptr, ringSize> packetRing_;
  U32 writeIndex_ = 0;
  U64 loggedPackets_ = 0;
};

Kel::Ptr<PacketLog> packetLogFactory(Kel::Name const& name);

}  // namespace Orvan
