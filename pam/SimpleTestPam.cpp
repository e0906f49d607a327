/*
 * Acts as a test channel that hands out one preset packet a set number of times and counts what is
 * sent. A receive through Pam::rxPkt lands in doGetRxPkt, which waits for the configured delay,
 * fills the holder and lowers repeatRxPktCnt. txPktIs stores the packet through the base class,
 * then raises the total and, when txIfIndex is not zero, the count kept under that index.
 */
#include <Orvan/SimpleTestPam.h>

#include <Kel/Assert.h>

#include <cmath>
#include <limits>

namespace Orvan {

namespace {
Kel::TypeInfo const simpleTestPamType("Orvan::SimpleTestPam", &Pam::typeInfo(),
                                      {{"rxPktDelay", SimpleTestPam::rxPktDelayId},
                                       {"repeatRxPkt", SimpleTestPam::repeatRxPktId},
                                       {"repeatRxPktCnt", SimpleTestPam::repeatRxPktCntId},
                                       {"txPktCount", SimpleTestPam::txPktCountId},
                                       {"txIfIndex", SimpleTestPam::txIfIndexId},
                                       {"txPktCounterColl", SimpleTestPam::txPktCounterCollId}});
}  // namespace

Kel::TypeInfo const& SimpleTestPam::typeInfo() { return simpleTestPamType; }
Kel::TypeInfo const& SimpleTestPam::fwkType() const { return simpleTestPamType; }

Kel::Ptr<SimpleTestPam> simpleTestPamFactory() { return new SimpleTestPam(); }

SimpleTestPam::SimpleTestPam() : Pam(Kel::Name()) {}

SimpleTestPam::~SimpleTestPam() = default;

void SimpleTestPam::rxPktDelayIs(double seconds) {
  attrNotifyIs(rxPktDelay_, seconds, rxPktDelayId, &NotifieeConst::onRxPktDelay);
}

// Splits seconds for nanosleep: 1.25 becomes 1 s and 250000000 ns. Zero, negative and NaN input
// fail the comparison and mean no sleep.
std::optional<timespec> SimpleTestPam::rxPktDelaySleep(double seconds) noexcept {
  if (!(seconds > 0)) return std::nullopt;
  double const whole = std::floor(seconds);
  // Rounding up keeps a tiny delay from becoming zero, and the cap keeps the field below one
  // billion, which nanosleep rejects: 0.9999999999 would otherwise round up to 1000000000.
  double const nanos = std::min(std::ceil((seconds - whole) * 1e9), 999999999.0);
  constexpr time_t maxSeconds = std::numeric_limits<time_t>::max();
  timespec ts{};
  // Clamped before the cast, which is undefined for a value time_t cannot hold.
  ts.tv_sec = whole >= double(maxSeconds) ? maxSeconds : time_t(whole);
  ts.tv_nsec = long(nanos);
  return ts;
}

void SimpleTestPam::repeatRxPktIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(repeatRxPkt_, pkt, repeatRxPktId, &NotifieeConst::onRepeatRxPkt);
}

void SimpleTestPam::repeatRxPktCntIs(U32 n) {
  attrNotifyIs(repeatRxPktCnt_, n, repeatRxPktCntId, &NotifieeConst::onRepeatRxPktCnt);
}

// n must not exceed the count, as the unsigned subtraction wraps: 0 less 1 gives 4294967295.
U32 SimpleTestPam::repeatRxPktCntDec(U32 n) {
  U32 const v = repeatRxPktCnt_ - n;
  repeatRxPktCntIs(v);
  return v;
}

void SimpleTestPam::txPktCountIs(U32 n) { attrNotifyIs(txPktCount_, n, txPktCountId, &NotifieeConst::onTxPktCount); }

U32 SimpleTestPam::txPktCountInc(U32 n) {
  return counterInc(txPktCount_, n, txPktCountId, &NotifieeConst::onTxPktCount);
}

void SimpleTestPam::txIfIndexIs(U32 ifIndex) {
  attrNotifyIs(txIfIndex_, ifIndex, txIfIndexId, &NotifieeConst::onTxIfIndex);
}

void SimpleTestPam::doGetRxPkt() {
  // The sleep's own failure (a signal cutting it short) is of no interest to a test channel.
  if (std::optional<timespec> const sleep = rxPktDelaySleep(rxPktDelay_)) ::nanosleep(&*sleep, nullptr);
  // At zero the holder stays empty and rxPkt returns null; with a count of 2, the third receive
  // gets nothing.
  if (repeatRxPktCnt_ == 0) return;
  KEL_ASSERT(repeatRxPkt());
  rxPktHolderIs(repeatRxPkt_);
  repeatRxPktCntDec(1);
}

void SimpleTestPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  Pam::txPktIs(pkt);
  if (!pkt) return;
  txPktCountInc(1);
  if (txIfIndex_ != 0) txPktCounterCollIs(txIfIndex_, txPktCounterColl(txIfIndex_) + 1);
}

}  // namespace Orvan
