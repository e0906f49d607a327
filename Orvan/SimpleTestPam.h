#pragma once
// A packet access module without a channel, for exercising users of a module: its receive
// hands out one scripted packet (the very object, not a copy) a given number of times,
// optionally sleeping first to imitate a slow channel; its send only counts, in total and
// under the configured interface index. Nothing raises its readiness counters: whoever
// drives it calls readableCountInc.
#include <Kel/Collections.h>
#include <Orvan/Pam.h>

#include <time.h>

#include <optional>

namespace Orvan {

class SimpleTestPam : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    rxPktDelayId = Pam::endAttributeId,
    repeatRxPktId,
    repeatRxPktCntId,
    txPktCountId,
    txIfIndexId,
    txPktCounterCollId,
  };
  static constexpr Kel::AttributeId endAttributeId = txPktCounterCollId + 1;

  // Told only of this module's own attributes beside those of every Pam.
  class NotifieeConst : public Kel::NotifieeOf<SimpleTestPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onRxPktDelay() {}
    virtual void onRepeatRxPkt() {}
    virtual void onRepeatRxPktCnt() {}
    virtual void onTxPktCount() {}
    virtual void onTxIfIndex() {}
    virtual void onTxPktCounterColl(U32) {}
    virtual void onTxPktCounterCollkelImmediate() {}
    virtual void onTxPktCounterColl() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    SimpleTestPam* notifier() const { return const_cast<SimpleTestPam*>(NotifieeConst::notifier()); }
  };

  using TxPktCounterColl = Kel::ValueColl<U32, U32>;

  // Seconds slept at the start of every receive; 0, negative or NaN: none.
  double rxPktDelay() const noexcept { return rxPktDelay_; }
  void rxPktDelayIs(double seconds);
  // The sleep a delay stands for: whole seconds and the fraction's nanoseconds rounded up
  // (at most 999999999); none for a delay that sleeps not at all.
  static std::optional<timespec> rxPktDelaySleep(double seconds) noexcept;

  Kel::Ptr<Pkt> const& repeatRxPkt() const noexcept { return repeatRxPkt_; }
  void repeatRxPktIs(Kel::Ptr<Pkt> const& pkt);
  U32 repeatRxPktCnt() const noexcept { return repeatRxPktCnt_; }
  void repeatRxPktCntIs(U32 n);
  U32 repeatRxPktCntDec(U32 n);

  U32 txPktCount() const noexcept { return txPktCount_; }
  void txPktCountIs(U32 n);
  U32 txPktCountInc(U32 n);
  // Packets sent are counted under this index in txPktCounterColl; 0: under none.
  U32 txIfIndex() const noexcept { return txIfIndex_; }
  void txIfIndexIs(U32 ifIndex);

  // 0 for an index without an entry.
  U32 txPktCounterColl(U32 ifIndex) const { return txPktCounterColl_.get(ifIndex); }
  void txPktCounterCollIs(U32 ifIndex, U32 count) { txPktCounterColl_.is(ifIndex, count); }
  U32 txPktCounterCollDel(U32 ifIndex) { return txPktCounterColl_.del(ifIndex); }
  U32 txPktCounterCollDel(TxPktCounterColl::Iterator const& it) { return txPktCounterColl_.del(it); }
  void txPktCounterCollDelAll() { txPktCounterColl_.delAll(); }
  void txPktCounterCollNotify(U32 ifIndex) {
    notify(txPktCounterCollId, &NotifieeConst::onTxPktCounterColl, ifIndex);
  }
  U32 txPktCounterColls() const noexcept { return txPktCounterColl_.size(); }
  TxPktCounterColl::Iterator txPktCounterCollIter() const noexcept { return txPktCounterColl_.begin(); }

  void doGetRxPkt() override;
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  SimpleTestPam();
  ~SimpleTestPam() override;

 private:
  friend Kel::Ptr<SimpleTestPam> simpleTestPamFactory();

  double rxPktDelay_ = 0.0;
  Kel::Ptr<Pkt> repeatRxPkt_;
  U32 repeatRxPktCnt_ = 0;
  U32 txPktCount_ = 0;
  U32 txIfIndex_ = 0;
  // Emptied before repeatRxPkt is released.
  TxPktCounterColl txPktCounterColl_{*this, txPktCounterCollId, [this](U32 const& k) { txPktCounterCollNotify(k); }};
};

// A new module with an empty name.
Kel::Ptr<SimpleTestPam> simpleTestPamFactory();

}  // namespace Orvan
