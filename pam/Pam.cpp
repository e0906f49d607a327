/*
 * Keeps the shared state of a packet channel: counts that announce readiness, drops and errors,
 * plus two collections indexed by a 16-bit number. Receiving is split in two: rxPkt calls the
 * virtual doGetRxPkt, which a derived class overrides to leave a packet in the holder, and then
 * takes it out. Sending goes through txPktIs, which here just stores the packet. The collection
 * mutators change the slot and the version before they notify, so a handler sees the new state.
 */
#include <Orvan/Pam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>

namespace Orvan {

namespace {
Kel::TypeInfo const pamType("Orvan::Pam", &Kel::Entity::typeInfo(),
                            {{"readableCount", Pam::readableCountId},
                             {"writableCount", Pam::writableCountId},
                             {"rxPkt", Pam::rxPktId},
                             {"txPkt", Pam::txPktId},
                             {"txDrops", Pam::txDropsId},
                             {"txErrors", Pam::txErrorsId},
                             {"rxErrors", Pam::rxErrorsId},
                             {"rxPktHolder", Pam::rxPktHolderId},
                             {"doGetRxPkt", Pam::doGetRxPktId},
                             {"savedPacket", Pam::savedPacketId},
                             {"savedPacketRx", Pam::savedPacketRxId}});
}  // namespace

Kel::TypeInfo const& Pam::typeInfo() { return pamType; }
Kel::TypeInfo const& Pam::fwkType() const { return pamType; }

Pam::Pam(Kel::Name const& name) : Entity(name) {}

Pam::~Pam() = default;

Kel::Ptr<Pkt> Pam::rxPkt() const {
  // Declared const for its users, yet it receives and empties the holder.
  Pam* self = const_cast<Pam*>(this);
  // The module's receive step tells observers of what came, and they may drop the module.
  Kel::Keep const keep(this);
  self->doGetRxPkt();
  // The holder is emptied once the reference is copied, so a packet is handed out once. If the
  // next doGetRxPkt leaves the holder alone, rxPkt returns null instead of repeating the old
  // packet.
  Kel::Ptr<Pkt> pkt = rxPktHolder_;
  self->rxPktHolderIs(nullptr);
  return pkt;
}

void Pam::doGetRxPkt() { KEL_ASSERT(0 && "Need to implement doGetRxPkt in a derived class"); }

U32 Pam::readableCountInc(U32 n) {
  return counterInc(readableCount_, n, readableCountId, &NotifieeConst::onReadableCount);
}
void Pam::readableCountIs(U32 v) { attrNotifyIs(readableCount_, v, readableCountId, &NotifieeConst::onReadableCount); }
U32 Pam::writableCountInc(U32 n) {
  return counterInc(writableCount_, n, writableCountId, &NotifieeConst::onWritableCount);
}
void Pam::writableCountIs(U32 v) { attrNotifyIs(writableCount_, v, writableCountId, &NotifieeConst::onWritableCount); }
U32 Pam::txDropsInc(U32 n) { return counterInc(txDrops_, n, txDropsId, &NotifieeConst::onTxDrops); }
void Pam::txDropsIs(U32 v) { attrNotifyIs(txDrops_, v, txDropsId, &NotifieeConst::onTxDrops); }
U32 Pam::txErrorsInc(U32 n) { return counterInc(txErrors_, n, txErrorsId, &NotifieeConst::onTxErrors); }
void Pam::txErrorsIs(U32 v) { attrNotifyIs(txErrors_, v, txErrorsId, &NotifieeConst::onTxErrors); }
U32 Pam::rxErrorsInc(U32 n) { return counterInc(rxErrors_, n, rxErrorsId, &NotifieeConst::onRxErrors); }
void Pam::rxErrorsIs(U32 v) { attrNotifyIs(rxErrors_, v, rxErrorsId, &NotifieeConst::onRxErrors); }

void Pam::savedPacketIs(U16 index, Kel::Ptr<Pkt> const& pkt) {
  if (savedPacket(index) == pkt) return;
  // Grows on demand to just past the index: storing at 5 in an empty vector makes six slots, and
  // the five before it stay null.
  if (index >= savedPacket_.size()) savedPacket_.resize(size_t(index) + 1);
  savedPacket_[index] = pkt;
  versionInc();
  savedPacketNotify(index);
}

Kel::Ptr<Pkt> Pam::savedPacketDel(U16 index) {
  // An index past the end and an empty slot both give null, with no version change and no
  // notification.
  if (index >= savedPacket_.size() || !savedPacket_[index]) return Kel::Ptr<Pkt>();
  // Kept in a local, so observers find the slot already empty while the caller still gets the
  // packet.
  Kel::Ptr<Pkt> old = std::move(savedPacket_[index]);
  versionInc();
  savedPacketNotify(index);
  return old;
}

Kel::Ptr<Pkt> Pam::savedPacketDel(SavedPacketIterator const& it) {
  return it.valid() ? savedPacketDel(it.key()) : Kel::Ptr<Pkt>();
}

void Pam::savedPacketNotify(U16 index) { notify(savedPacketId, &NotifieeConst::onSavedPacket, index); }

void Pam::savedPacketDelAll() {
  // Deletion empties slots but does not shrink the vector, so positions keep their meaning while
  // the loop walks.
  for (SavedPacketIterator it = savedPacketIter(); it.valid(); ++it) savedPacketDel(it);
}

void Pam::savedPacketRxIs(U16 index, bool flag) {
  if (savedPacketRx(index) == flag) return;
  if (index >= savedPacketRx_.size()) savedPacketRx_.resize(size_t(index) + 1);
  savedPacketRx_[index] = flag;
  versionInc();
  savedPacketRxNotify(index);
}

bool Pam::savedPacketRxDel(U16 index) {
  // A flag can be set only inside the vector, so this test also guards the unchecked index below.
  if (!savedPacketRx(index)) return false;
  savedPacketRx_[index] = false;
  versionInc();
  savedPacketRxNotify(index);
  return true;
}

bool Pam::savedPacketRxDel(SavedPacketRxIterator const& it) { return it.valid() && savedPacketRxDel(it.key()); }

void Pam::savedPacketRxNotify(U16 index) { notify(savedPacketRxId, &NotifieeConst::onSavedPacketRx, index); }

void Pam::savedPacketRxDelAll() {
  for (SavedPacketRxIterator it = savedPacketRxIter(); it.valid(); ++it) savedPacketRxDel(it);
}

void Pam::txPktIs(Kel::Ptr<Pkt> const& pkt) { txPkt_ = pkt; }

void Pam::rxPktHolderIs(Kel::Ptr<Pkt> const& pkt) { rxPktHolder_ = pkt; }

}  // namespace Orvan
