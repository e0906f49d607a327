#include <Orvan/OrvanDebug.h>

#include <Kel/Exception.h>

namespace Orvan {

namespace {
Kel::TypeInfo const packetLogType("Orvan::PacketLog", &Kel::Entity::typeInfo(),
                                  {{"packetRing", PacketLog::packetRingId},
                                   {"newPacket", PacketLog::newPacketId},
                                   {"writeIndex", PacketLog::writeIndexId},
                                   {"loggedPackets", PacketLog::loggedPacketsId}});
}  // namespace

PacketLogIndex::PacketLogIndex(U32 v) : value_(v) {
  if (v > max) throw Kel::RangeException("PacketLogIndex::value < PacketLogIndex::min or > PacketLogIndex::max not allowed");
}

Kel::Ptr<PacketLog> PacketLog::PacketLogIs(Kel::Name const& name) { return Kel::Ptr<PacketLog>(new PacketLog(name)); }
Kel::Ptr<PacketLog> packetLogFactory(Kel::Name const& name) { return PacketLog::PacketLogIs(name); }

Kel::TypeInfo const& PacketLog::typeInfo() { return packetLogType; }
Kel::TypeInfo const& PacketLog::fwkType() const { return packetLogType; }

void PacketLog::packetRingIs(PacketLogIndex i, Pkt::Ptr const& pkt) {
  if (attrIs(packetRing_[i.value()], pkt)) notify(packetRingId, &NotifieeConst::onPacketRing, i);
}

void PacketLog::packetRingDelAll() {
  for (U32 i = 0; i < ringSize; ++i) packetRingDel(PacketLogIndex(i));
}

void PacketLog::newPacketIs(Pkt::Ptr const& pkt) {
  PacketLogIndex const slot(writeIndex_);  // beyond the ring: throws before anything changes
  packetRing_[slot.value()] = pkt;
  writeIndex_ = (writeIndex_ + 1) % ringSize;
  ++loggedPackets_;
  versionInc();
}

}  // namespace Orvan
