/*
 * Queues received packets in a ring of slots between a read and a write index, and hands them out
 * oldest first. Equal indices mean empty, so one slot stays unused to tell a full ring from an
 * empty one. Writing fills a slot and then advances the write index; reading advances the read
 * index and then empties the slot. Every step can run observers, which may call back into the
 * module or release it, so both paths hold a reference to it and depend on the order of their
 * steps.
 */
#include <Orvan/EthDevPamInBundle.h>

#include <Kel/Life.h>
#include <Kel/Trace.h>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("EthDevPam");
char const* const who = "<unknown>";

Kel::TypeInfo const ethDevPamInBundleType("Orvan::EthDevPamInBundle", &EthDevPam::typeInfo(),
                                          {{"curReadIndx", EthDevPamInBundle::curReadIndxId},
                                           {"curWriteIndx", EthDevPamInBundle::curWriteIndxId},
                                           {"savedPktArray", EthDevPamInBundle::savedPktArrayId},
                                           {"headDropPolicy", EthDevPamInBundle::headDropPolicyId},
                                           {"enableBulkPamRead", EthDevPamInBundle::enableBulkPamReadId},
                                           {"dropPktCount", EthDevPamInBundle::dropPktCountId},
                                           {"enqueuedPktCount", EthDevPamInBundle::enqueuedPktCountId},
                                           {"dequeuedPktCount", EthDevPamInBundle::dequeuedPktCountId},
                                           {"maxQueuedPktCount", EthDevPamInBundle::maxQueuedPktCountId},
                                           {"writeNewRxPkt", EthDevPamInBundle::writeNewRxPktId},
                                           {"readNewRxPkt", EthDevPamInBundle::readNewRxPktId},
                                           {"curRxPkts", EthDevPamInBundle::curRxPktsId}});

}  // namespace

Kel::TypeInfo const& EthDevPamInBundle::typeInfo() { return ethDevPamInBundleType; }
Kel::TypeInfo const& EthDevPamInBundle::fwkType() const { return ethDevPamInBundleType; }

Kel::Ptr<EthDevPamInBundle> ethDevPamInBundleFactory(Kel::String8 const& deviceName) {
  return new EthDevPamInBundle(deviceName);
}

// Moves the window of queued packets without touching the slots; a packet left behind stays
// referenced until its slot is overwritten or deleted.
void EthDevPamInBundle::curReadIndxIs(U8 i) { attrNotifyIs(curReadIndx_, i, curReadIndxId, &NotifieeConst::onCurReadIndx); }
void EthDevPamInBundle::curWriteIndxIs(U8 i) {
  attrNotifyIs(curWriteIndx_, i, curWriteIndxId, &NotifieeConst::onCurWriteIndx);
}

void EthDevPamInBundle::savedPktArrayNotify(PktArrayIndx i) {
  notify(savedPktArrayId, &NotifieeConst::onSavedPktArray, i);
}
void EthDevPamInBundle::savedPktArrayIs(PktArrayIndx i, Kel::Ptr<Pkt> const& pkt) {
  if (attrIs(slots_[i.value()], pkt)) savedPktArrayNotify(i);
}
// Empties one slot and returns what it held. The version and the observers change only if a packet
// was there, and the local reference keeps that packet alive while they run. Neither index moves,
// so curRxPkts() still counts a queued slot emptied this way.
Kel::Ptr<Pkt> EthDevPamInBundle::savedPktArrayDel(PktArrayIndx i) {
  Kel::Ptr<Pkt> old = std::move(slots_[i.value()]);
  slots_[i.value()] = nullptr;
  if (old) {
    versionInc();
    savedPktArrayNotify(i);
  }
  return old;
}
Kel::Ptr<Pkt> EthDevPamInBundle::savedPktArrayDel(SavedPktArrayIterator const& it) { return savedPktArrayDel(it.key()); }
void EthDevPamInBundle::savedPktArrayDelAll() {
  for (SavedPktArrayIterator it = savedPktArrayIter(); it.valid(); ++it) savedPktArrayDel(it);
}

void EthDevPamInBundle::headDropPolicyIs(bool b) {
  attrNotifyIs(headDropPolicy_, b, headDropPolicyId, &NotifieeConst::onHeadDropPolicy);
}
void EthDevPamInBundle::enableBulkPamReadIs(bool b) {
  attrNotifyIs(enableBulkPamRead_, b, enableBulkPamReadId, &NotifieeConst::onEnableBulkPamRead);
}
U64 EthDevPamInBundle::dropPktCountInc(U64 n) {
  return counterInc(dropPktCount_, n, dropPktCountId, &NotifieeConst::onDropPktCount);
}
void EthDevPamInBundle::dropPktCountIs(U64 v) {
  attrNotifyIs(dropPktCount_, v, dropPktCountId, &NotifieeConst::onDropPktCount);
}
U64 EthDevPamInBundle::enqueuedPktCountInc(U64 n) {
  return counterInc(enqueuedPktCount_, n, enqueuedPktCountId, &NotifieeConst::onEnqueuedPktCount);
}
void EthDevPamInBundle::enqueuedPktCountIs(U64 v) {
  attrNotifyIs(enqueuedPktCount_, v, enqueuedPktCountId, &NotifieeConst::onEnqueuedPktCount);
}
U64 EthDevPamInBundle::dequeuedPktCountInc(U64 n) {
  return counterInc(dequeuedPktCount_, n, dequeuedPktCountId, &NotifieeConst::onDequeuedPktCount);
}
void EthDevPamInBundle::dequeuedPktCountIs(U64 v) {
  attrNotifyIs(dequeuedPktCount_, v, dequeuedPktCountId, &NotifieeConst::onDequeuedPktCount);
}
U64 EthDevPamInBundle::maxQueuedPktCountInc(U64 n) {
  return counterInc(maxQueuedPktCount_, n, maxQueuedPktCountId, &NotifieeConst::onMaxQueuedPktCount);
}
void EthDevPamInBundle::maxQueuedPktCountIs(U64 v) {
  attrNotifyIs(maxQueuedPktCount_, v, maxQueuedPktCountId, &NotifieeConst::onMaxQueuedPktCount);
}

// With read 3 and write 7 the count is 4. Once the write index has wrapped, ringSlots is added
// first: read at ringSlots - 2 and write at 1 gives 3.
U8 EthDevPamInBundle::curRxPkts() const noexcept {
  if (curReadIndx_ <= curWriteIndx_) return U8(curWriteIndx_ - curReadIndx_);
  return U8(curWriteIndx_ + ringSlots - curReadIndx_);
}

void EthDevPamInBundle::writeNewRxPkt(Kel::Ptr<Pkt> const& pkt) {
  KTRACE(trace, 8, who, "void Orvan::EthDevPamInBundle::writeNewRxPkt(const Ptr&)");
  // Each step tells reactors, which may let the module go before the store ends.
  Kel::Keep const keep(this);
  // Full when one more step of the write index would meet the read index, which would make the
  // ring look empty.
  if (nextSlot(curWriteIndx_) == curReadIndx_) {
    // Counted under both policies, but for different packets: with head drop the lost one was
    // already counted as enqueued, otherwise the arriving one never is.
    dropPktCountInc(1);
    if (!headDropPolicy_) {
      KTRACE(trace, 8, who, "dropping latest incoming packet");
      return;
    }
    // The oldest packet stays in its slot until the next store there releases it.
    KTRACE(trace, 8, who, "dropping oldest packet");
    // With read 3 and write 2, read becomes 4, the new packet goes into slot 2 and write becomes
    // 3, so the ring is full again.
    curReadIndxIs(nextSlot(curReadIndx_));
  }
  enqueuedPktCountInc(1);
  PktArrayIndx const slot(curWriteIndx_);
  savedPktArrayIs(slot, pkt);
  // Advanced only after the store, so an observer that reads on this change finds the packet in
  // its slot.
  curWriteIndxIs(nextSlot(curWriteIndx_));
  // Measured after the advance, so the new packet counts, unless an observer has already read it.
  if (curRxPkts() > maxQueuedPktCount_) maxQueuedPktCountIs(curRxPkts());
}

Kel::Ptr<Pkt> EthDevPamInBundle::readNewRxPkt() {
  KTRACE(trace, 8, who, "Orvan::Pkt::Ptr Orvan::EthDevPamInBundle::readNewRxPkt()");
  // An empty ring returns null and leaves the counters and observers alone.
  if (curReadIndx_ == curWriteIndx_) return nullptr;
  Kel::Keep const keep(this);
  U8 const r = curReadIndx_;
  // The read index moves first, so an observer that reads again from here gets the next packet and
  // not this one twice.
  curReadIndxIs(nextSlot(r));
  PktArrayIndx const slot(r);
  // Takes its own reference before the slot is cleared, since the slot's may be the last one.
  Kel::Ptr<Pkt> pkt = slots_[slot.value()];
  savedPktArrayIs(slot, nullptr);
  dequeuedPktCountInc(1);
  return pkt;
}

// A module that owns its socket receives through the base class. Otherwise one queued packet is
// delivered per call, and only with bulk reading enabled; without it packets stay in the ring
// until readNewRxPkt() is called directly.
void EthDevPamInBundle::doGetRxPkt() {
  KTRACE(trace, 8, who, "virtual void Orvan::EthDevPamInBundle::doGetRxPkt()");
  if (socketOwned()) {
    EthDevPam::doGetRxPkt();
    return;
  }
  if (enableBulkPamRead_) rxPktHolderIs(readNewRxPkt());
}

}  // namespace Orvan
