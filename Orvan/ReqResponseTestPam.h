#pragma once
// The test double of the request/response raw transmit module, for driving its owners
// without a socket. Receives hand out one scripted packet (the very object) repeatRxPktCnt
// times, each after rxPktDelay. A transmit only counts, and the one that brings the
// countdown pktCountBeforeBlocking to 0 answers as a full socket would: it is kept in
// retryPkt, and with incrementWritableCountImmediately the countdown is re-armed with
// failAfterTxCount and writableCount rises at once, as the drained socket would make it.
// enabledIs and sendPkt are those of the real module; txPktIs never reaches them.
#include <Kel/Collections.h>
#include <Orvan/ReqResponseRawTxPam.h>

namespace Orvan {

class ReqResponseTestPam : public ReqResponseRawTxPam {
 public:
  enum AttrId : Kel::AttributeId {
    rxPktDelayId = ReqResponseRawTxPam::endAttributeId,
    repeatRxPktId,
    repeatRxPktCntId,
    txPktCountId,
    incrementWritableCountImmediatelyId,
    failAfterTxCountId,
    pktCountBeforeBlockingId,
    txPktCounterCollId,
  };
  static constexpr Kel::AttributeId endAttributeId = txPktCounterCollId + 1;
  static constexpr U32 defaultFailAfterTxCount = 50;

  class NotifieeConst : public Kel::NotifieeOf<ReqResponseTestPam, ReqResponseRawTxPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onRxPktDelay() {}
    virtual void onRepeatRxPkt() {}
    virtual void onRepeatRxPktCnt() {}
    virtual void onTxPktCount() {}
    virtual void onIncrementWritableCountImmediately() {}
    virtual void onFailAfterTxCount() {}
    virtual void onPktCountBeforeBlocking() {}
    virtual void onTxPktCounterColl(U32) {}
    virtual void onTxPktCounterCollkelImmediate() {}
    virtual void onTxPktCounterColl() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    ReqResponseTestPam* notifier() const { return const_cast<ReqResponseTestPam*>(NotifieeConst::notifier()); }
  };

  using TxPktCounterColl = Kel::ValueColl<U32, U32>;

  // Seconds slept before every receive, split as SimpleTestPam::rxPktDelaySleep does; 0,
  // negative or NaN: none.
  double rxPktDelay() const noexcept { return rxPktDelay_; }
  void rxPktDelayIs(double seconds);
  Kel::Ptr<Pkt> const& repeatRxPkt() const noexcept { return repeatRxPkt_; }
  void repeatRxPktIs(Kel::Ptr<Pkt> const& pkt);
  U32 repeatRxPktCnt() const noexcept { return repeatRxPktCnt_; }
  void repeatRxPktCntIs(U32 n);
  U32 repeatRxPktCntDec(U32 n);
  // Non-null packets given to txPktIs.
  U32 txPktCount() const noexcept { return txPktCount_; }
  void txPktCountIs(U32 n);
  U32 txPktCountInc(U32 n);
  bool incrementWritableCountImmediately() const noexcept { return incrementWritableCountImmediately_; }
  void incrementWritableCountImmediatelyIs(bool on);
  U32 failAfterTxCount() const noexcept { return failAfterTxCount_; }
  void failAfterTxCountIs(U32 n);
  // Lowered by every non-null transmit (from 0 it wraps); the one reaching 0 blocks.
  U32 pktCountBeforeBlocking() const noexcept { return pktCountBeforeBlocking_; }
  void pktCountBeforeBlockingIs(U32 n);

  // Packets accepted per interface index; 0 for an index without an entry.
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
  ReqResponseTestPam();
  ~ReqResponseTestPam() override;

 private:
  friend Kel::Ptr<ReqResponseTestPam> reqResponseTestPamFactory();

  double rxPktDelay_ = 0.0;
  Kel::Ptr<Pkt> repeatRxPkt_;
  U32 repeatRxPktCnt_ = 0;
  U32 txPktCount_ = 0;
  bool incrementWritableCountImmediately_ = false;
  U32 failAfterTxCount_ = defaultFailAfterTxCount;
  U32 pktCountBeforeBlocking_ = 0xFFFFFFFFu;
  TxPktCounterColl txPktCounterColl_{*this, txPktCounterCollId, [this](U32 const& k) { txPktCounterCollNotify(k); }};
};

// A new module with an empty name.
Kel::Ptr<ReqResponseTestPam> reqResponseTestPamFactory();

}  // namespace Orvan
