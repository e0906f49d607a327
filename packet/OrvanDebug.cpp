/*
 * Logs packets in a ring of fixed size. newPacketIs stores at the write index, replacing what the
 * slot held, then moves the index on and counts the packet. Single slots can also be set or
 * emptied by index, which notifies about that slot and leaves the write index and the count alone.
 */
#include <Orvan/OrvanDebug.h>

namespace Orvan {

namespace {
Kel::TypeInfo const packetLogType("Orvan::PacketLog", &Kel::Entity::typeInfo(),
                                  {{"packetRing", PacketLog::packetRingId},
                                   {"newPacket", PacketLog::newPacketId},
                                   {"writeIndex", PacketLog::writeIndexId},
                                   {"loggedPackets", PacketLog::loggedPacketsId}});
}  // namespace

Kel::TypeInfo const& PacketLog::fwkType() const { return packetLogType; }
Kel::TypeInfo const& PacketLog::typeInfo() { return packetLogType; }

Kel::Ptr<PacketLog> PacketLog::PacketLogIs(Kel::Name const& name) { return new PacketLog(name); }

Kel::Ptr<PacketLog> packetLogFactory(Kel::Name const& name) { return PacketLog::PacketLogIs(name); }

void PacketLog::packetRingIs(PacketLogIndex i, Pkt::Ptr const& pkt) {
  if (attrIs(packetRing_[i.value()], pkt)) packetRingNotify(i);
}

Pkt::Ptr PacketLog::packetRingDel(PacketLogIndex i) {
  Pkt::Ptr old = std::move(packetRing_[i.value()]);
  packetRing_[i.value()] = nullptr;
  // Emptying a slot that is already empty neither raises the version nor notifies.
  if (old) {
    versionInc();
    packetRingNotify(i);
  }
  return old;
}

void PacketLog::packetRingDelAll() {
  for (U32 i = 0; i < ringSize; ++i) packetRingDel(PacketLogIndex(i));
}

void PacketLog::newPacketIs(Pkt::Ptr const& pkt) {
  PacketLogIndex slot(writeIndex_);  // refuses a writeIndex set beyond the ring, before any change
  packetRing_[slot.value()] = pkt;
  // Wraps to 0 after slot ringSize - 1, so the oldest position is written next.
  writeIndex_ = (writeIndex_ + 1) % ringSize;
  ++loggedPackets_;
  versionInc();
}

}  // namespace Orvan
