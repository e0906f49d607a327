#pragma once
// A debugging aid for processes: PacketLog keeps the last 256 packets handed to it, each slot
// holding the very packet object (not a copy), so a packet and its buffer stay alive until
// its slot is overwritten or cleared. Logging a packet changes one reference count and tells
// nobody, so it may sit on a busy path; observers read the ring when they want it. The
// library itself logs nothing.
#include <Kel/Entity.h>
#include <Orvan/Pkt.h>
#include <Orvan/ValueType.h>

#include <array>

namespace Orvan {

// A slot of the ring: 0 .. 255.
class PacketLogIndex : public RangeValueOf<PacketLogIndex, U32, 0, 255, Compare::ordering> {
 public:
  static constexpr char rangeErrorText[] =
      "PacketLogIndex::value < PacketLogIndex::min or > PacketLogIndex::max not allowed";
  using RangeValueOf::RangeValueOf;
};

class PacketLog : public Kel::Entity {
 public:
  static constexpr U32 ringSize = PacketLogIndex::max + 1;

  enum AttrId : Kel::AttributeId {
    packetRingId = Kel::firstAttributeId,
    newPacketId,
    writeIndexId,
    loggedPacketsId,
  };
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

  static Kel::Ptr<PacketLog> PacketLogIs(Kel::Name const& name);

  // The ring, one slot per index; an empty slot is null.
  Pkt::Ptr const& packetRing(PacketLogIndex i) const noexcept { return packetRing_[i.value()]; }
  void packetRingIs(PacketLogIndex i, Pkt::Ptr const& pkt);
  // Empties the slot; returns the packet it held.
  Pkt::Ptr packetRingDel(PacketLogIndex i);
  void packetRingDelAll();
  void packetRingNotify(PacketLogIndex i) { notify(packetRingId, &NotifieeConst::onPacketRing, i); }

  // Logs one packet into slot writeIndex and moves on, without any notification. A null
  // packet empties the slot and still counts.
  void newPacketIs(Pkt::Ptr const& pkt);

  // The slot the next logged packet goes to. Set without a range test: a value beyond the
  // ring makes the next newPacketIs throw and change nothing.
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
