#pragma once
// The test double of the raw transmit module: a send records the frame (the very packet
// object) and its interface index at the end of rxTestPktQueue instead of handing it to the
// kernel, enabled or not; a test takes the records out by interface, peeks for them, or
// empties the queue. Enabling still opens a real socket. The queue is unbounded.
#include <Kel/LinkQueue.h>
#include <Orvan/RawTxPam.h>

namespace Orvan {

// One recorded frame: shared, not copied, with the interface it was sent to.
class RawPktInfo : public Kel::PtrInterface {
 public:
  RawPktInfo() = default;
  RawPktInfo(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) : pkt_(pkt), ifIndex_(ifIndex) {}
  Kel::Ptr<Pkt> const& pkt() const noexcept { return pkt_; }
  void pktIs(Kel::Ptr<Pkt> const& pkt) { pkt_ = pkt; }
  U32 ifIndex() const noexcept { return ifIndex_; }
  void ifIndexIs(U32 ifIndex) noexcept { ifIndex_ = ifIndex; }

  Kel::TypeInfo const& fwkType() const override;

 protected:
  ~RawPktInfo() override = default;

 private:
  Kel::Ptr<Pkt> pkt_;
  U32 ifIndex_ = 0;
};

Kel::Ptr<RawPktInfo> rawPktInfoFactory();

class RawTestTxPam : public RawTxPam {
 public:
  enum AttrId : Kel::AttributeId {
    rxTestPktQueueId = RawTxPam::endAttributeId,
    rxTestPktQueueMetadataId,
    doRecvTestPktInfoId,
    doTestRxPeekPktInfoId,
    handleDeletionId,
  };
  static constexpr Kel::AttributeId endAttributeId = handleDeletionId + 1;

  class NotifieeConst : public Kel::NotifieeOf<RawTestTxPam, RawTxPam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onRxTestPktQueueMetadata() {}
    virtual void onRxTestPktQueue(U32) {}
    virtual void onRxTestPktQueuekelImmediate() {}
    virtual void onRxTestPktQueue() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    RawTestTxPam* notifier() const { return const_cast<RawTestTxPam*>(NotifieeConst::notifier()); }
  };

  using RxTestPktQueue = Kel::LinkQueue<Kel::Ptr<RawPktInfo>>;
  using RxTestPktQueueMetadata = Kel::LinkQueueMetadata;

  // Records {pkt, ifIndex}; enabled or not. A null packet or an index of 0 counts in
  // txErrors and records nothing; an empty packet is asserted against.
  bool sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) override;
  // The oldest record for ifIndex (0: of any interface), taken out; null when none.
  Kel::Ptr<RawPktInfo> doRecvTestPktInfo(U32 ifIndex);
  // Whether a record for ifIndex (0: any) is queued; nothing is taken out.
  bool doTestRxPeekPktInfo(U32 ifIndex) const;
  // Takes every record out, oldest first, each notified.
  void handleDeletion();

  Kel::Ptr<RawPktInfo> rxTestPktQueue(U32 index) const { return rxTestPktQueue_.get(index); }
  U32 rxTestPktQueues() const noexcept { return rxTestPktQueue_.size(); }
  RxTestPktQueue::Iterator rxTestPktQueueIter() const noexcept { return rxTestPktQueue_.begin(); }
  virtual Kel::Ptr<RawPktInfo> rxTestPktQueueDel(U32 index) { return rxTestPktQueue_.del(index); }
  virtual Kel::Ptr<RawPktInfo> rxTestPktQueueDel(RxTestPktQueue::Iterator const& it) {
    return rxTestPktQueue_.del(it);
  }
  virtual void rxTestPktQueueNotify(U32 index) {
    notify(rxTestPktQueueId, &NotifieeConst::onRxTestPktQueue, index);
  }
  // Null info: Kel::RangeException; a full index space: "linkqueue index space full".
  virtual U32 rxTestPktQueueEnq(Kel::Ptr<RawPktInfo> const& info) { return rxTestPktQueue_.enq(info); }
  // Null when empty.
  virtual Kel::Ptr<RawPktInfo> rxTestPktQueueDeq() { return rxTestPktQueue_.deq(); }
  // A null info removes the entry.
  virtual void rxTestPktQueueIs(U32 index, Kel::Ptr<RawPktInfo> const& info);
  void rxTestPktQueueDelAll() { rxTestPktQueue_.delAll(); }
  RxTestPktQueueMetadata rxTestPktQueueMetadata() const noexcept { return rxTestPktQueue_.metadata(); }
  // Notifies on every call.
  void rxTestPktQueueMetadataIs(RxTestPktQueueMetadata m);

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  explicit RawTestTxPam(Kel::Name const& name);
  // The records go without notifications.
  ~RawTestTxPam() override;

 private:
  friend Kel::Ptr<RawTestTxPam> rawTestTxPamFactory(Kel::Name const& name);
  RxTestPktQueue::Iterator firstFor(U32 ifIndex) const;

  RxTestPktQueue rxTestPktQueue_{this, [this](U32 index) { rxTestPktQueueNotify(index); }};
};

Kel::Ptr<RawTestTxPam> rawTestTxPamFactory(Kel::Name const& name);

}  // namespace Orvan
