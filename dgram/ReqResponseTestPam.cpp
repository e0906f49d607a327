/*
 * Plays the part of a socket in tests, with counters deciding what is received and when sending
 * blocks. doGetRxPkt hands out the same repeatRxPkt until repeatRxPktCnt runs down, and txPktIs
 * counts packets per interface until pktCountBeforeBlocking reaches 0, when it acts out a full
 * socket through retryPkt. The setters store a value and tell observers, so a test can follow the
 * steps.
 */
#include <Orvan/ReqResponseTestPam.h>

#include <Kel/Assert.h>
#include <Orvan/SimpleTestPam.h>

namespace Orvan {

namespace {
Kel::TypeInfo const reqResponseTestPamType(
    "Orvan::ReqResponseTestPam", &ReqResponseRawTxPam::typeInfo(),
    {{"txPkt", Pam::txPktId},
     {"doGetRxPkt", Pam::doGetRxPktId},
     {"rxPktDelay", ReqResponseTestPam::rxPktDelayId},
     {"repeatRxPkt", ReqResponseTestPam::repeatRxPktId},
     {"repeatRxPktCnt", ReqResponseTestPam::repeatRxPktCntId},
     {"txPktCount", ReqResponseTestPam::txPktCountId},
     {"incrementWritableCountImmediately", ReqResponseTestPam::incrementWritableCountImmediatelyId},
     {"failAfterTxCount", ReqResponseTestPam::failAfterTxCountId},
     {"pktCountBeforeBlocking", ReqResponseTestPam::pktCountBeforeBlockingId},
     {"txPktCounterColl", ReqResponseTestPam::txPktCounterCollId}});
}  // namespace

Kel::TypeInfo const& ReqResponseTestPam::typeInfo() { return reqResponseTestPamType; }
Kel::TypeInfo const& ReqResponseTestPam::fwkType() const { return reqResponseTestPamType; }

Kel::Ptr<ReqResponseTestPam> reqResponseTestPamFactory() { return new ReqResponseTestPam(); }

ReqResponseTestPam::ReqResponseTestPam() : ReqResponseRawTxPam(Kel::Name()) {}

ReqResponseTestPam::~ReqResponseTestPam() {
  txPktCounterColl_.clearSilently();
  repeatRxPkt_ = nullptr;
}

void ReqResponseTestPam::rxPktDelayIs(double seconds) {
  attrNotifyIs(rxPktDelay_, seconds, rxPktDelayId, &NotifieeConst::onRxPktDelay);
}

void ReqResponseTestPam::repeatRxPktIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(repeatRxPkt_, pkt, repeatRxPktId, &NotifieeConst::onRepeatRxPkt);
}

void ReqResponseTestPam::repeatRxPktCntIs(U32 n) {
  attrNotifyIs(repeatRxPktCnt_, n, repeatRxPktCntId, &NotifieeConst::onRepeatRxPktCnt);
}

U32 ReqResponseTestPam::repeatRxPktCntDec(U32 n) {
  // n must not exceed the count, or the U32 wraps; doGetRxPkt tests for 0 first. The computed
  // value is returned, whatever an observer sets meanwhile.
  U32 const v = repeatRxPktCnt_ - n;
  repeatRxPktCntIs(v);
  return v;
}

void ReqResponseTestPam::txPktCountIs(U32 n) {
  attrNotifyIs(txPktCount_, n, txPktCountId, &NotifieeConst::onTxPktCount);
}

U32 ReqResponseTestPam::txPktCountInc(U32 n) {
  return counterInc(txPktCount_, n, txPktCountId, &NotifieeConst::onTxPktCount);
}

void ReqResponseTestPam::incrementWritableCountImmediatelyIs(bool on) {
  attrNotifyIs(incrementWritableCountImmediately_, on, incrementWritableCountImmediatelyId,
               &NotifieeConst::onIncrementWritableCountImmediately);
}

void ReqResponseTestPam::failAfterTxCountIs(U32 n) {
  attrNotifyIs(failAfterTxCount_, n, failAfterTxCountId, &NotifieeConst::onFailAfterTxCount);
}

void ReqResponseTestPam::pktCountBeforeBlockingIs(U32 n) {
  attrNotifyIs(pktCountBeforeBlocking_, n, pktCountBeforeBlockingId, &NotifieeConst::onPktCountBeforeBlocking);
}

void ReqResponseTestPam::doGetRxPkt() {
  // A signal cutting the sleep short is of no interest to a test channel.
  if (std::optional<timespec> const sleep = SimpleTestPam::rxPktDelaySleep(rxPktDelay_)) ::nanosleep(&*sleep, nullptr);
  // The delay above applies even when no packet is left. With a count of 2, two calls deliver and
  // the third returns here; the count drops after the delivery, so a reactor to the first packet
  // still reads 2.
  if (repeatRxPktCnt_ == 0) return;
  KEL_ASSERT(repeatRxPkt());
  rxPktHolderIs(repeatRxPkt_);
  repeatRxPktCntDec(1);
}

void ReqResponseTestPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  // Calls Pam's version directly, passing over the raw send of the base class.
  Pam::txPktIs(pkt);
  if (!pkt) return;
  // With 3 set, the first two packets leave 2 and 1 and are counted by interface; the third
  // reaches 0 and goes to retryPkt.
  pktCountBeforeBlockingIs(pktCountBeforeBlocking_ - 1);
  txPktCountInc(1);
  U32 const ifIndex = txIfIndex();
  if (ifIndex == 0) return;
  if (pktCountBeforeBlocking_ != 0) {
    retryPktIs(nullptr);
    txPktCounterCollIs(ifIndex, txPktCounterColl(ifIndex) + 1);
    return;
  }
  retryPktIs(pkt);
  if (incrementWritableCountImmediately_) {
    // Reloaded before the writable count rises, so that a reactor that resends at once meets a
    // fresh count.
    pktCountBeforeBlockingIs(failAfterTxCount_);
    writableCountInc(1);
  }
}

}  // namespace Orvan
