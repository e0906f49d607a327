#pragma once
// Two packet access modules back to back inside one process. The connector owns its ends
// "pam0" and "pam1"; a packet sent on one end is queued, by reference, at the other, and a
// clock event 1/1024 s later raises that end's readableCount once per queued packet, so its
// user takes them with rxPkt(), oldest first. At most one clock event is pending per
// connector. Each end bounds its queue with maxBuffer (it refuses only once the queue holds
// more than that, so it reaches maxBuffer + 1) and counts what it refused in rxDrops.
//
// The ends point at their connector and at each other without owning them. Every removal
// of an end and the connector's end clear those links on both sides; a send on an end left
// without its peer or connector drops the packet and counts it in txErrors.
#include <Kel/Activity.h>
#include <Kel/HashMap.h>
#include <Kel/LinkQueue.h>
#include <Orvan/Pam.h>

#include <vector>

namespace Orvan {

class PamConnector;

class PamConnectorPam : public Pam {
 public:
  enum AttrId : Kel::AttributeId {
    pamConnectorId = Pam::endAttributeId,
    otherEndId,
    peekPktId,
    peekPktCountId,
    inputQueueId,
    inputQueueMetadataId,
    maxBufferId,
    rxDropsId,
  };
  static constexpr Kel::AttributeId endAttributeId = rxDropsId + 1;
  static constexpr U32 defaultMaxBuffer = 1024;

  class NotifieeConst : public Kel::NotifieeOf<PamConnectorPam, Pam::NotifieeConst> {
   public:
    using NotifieeOf::NotifieeOf;
    virtual void onOtherEnd() {}
    virtual void onPeekPkt() {}
    virtual void onPeekPktCount() {}
    virtual void onInputQueueMetadata() {}
    virtual void onInputQueue(U32) {}
    virtual void onMaxBuffer() {}
    virtual void onRxDrops() {}
  };
  class Notifiee : public NotifieeConst {
   public:
    using NotifieeConst::NotifieeConst;
    PamConnectorPam* notifier() const { return const_cast<PamConnectorPam*>(NotifieeConst::notifier()); }
  };

  using InputQueue = Kel::LinkQueue<Kel::Ptr<Pkt>>;
  using InputQueueMetadata = Kel::LinkQueueMetadata;

  PamConnectorPam(Kel::Name const& name, PamConnector* connector);

  // Null once the end has left its connector.
  PamConnector* pamConnector() const noexcept { return pamConnector_; }
  PamConnectorPam* otherEnd() const noexcept { return otherEnd_; }
  void otherEndIs(PamConnectorPam* end);
  // Holds an accepted packet only while this end's observers are told of it.
  Kel::Ptr<Pkt const> const& peekPkt() const noexcept { return peekPkt_; }
  void peekPktIs(Kel::Ptr<Pkt const> const& pkt);
  U32 peekPktCount() const noexcept { return peekPktCount_; }
  void peekPktCountIs(U32 n);
  U32 peekPktCountInc(U32 n);
  U32 maxBuffer() const noexcept { return maxBuffer_; }
  void maxBufferIs(U32 n);
  U32 rxDrops() const noexcept { return rxDrops_; }
  void rxDropsIs(U32 n);

  // The packets waiting here, oldest first; each appended one gets the next index.
  Kel::Ptr<Pkt> inputQueue(U32 index) const { return inputQueue_.get(index); }
  U32 inputQueues() const noexcept { return inputQueue_.size(); }
  InputQueue::Iterator inputQueueIter() const noexcept { return inputQueue_.begin(); }
  U32 inputQueueEnq(Kel::Ptr<Pkt> const& pkt) { return inputQueue_.enq(pkt); }
  // Null when empty.
  Kel::Ptr<Pkt> inputQueueDeq() { return inputQueue_.deq(); }
  // A null packet removes the entry.
  void inputQueueIs(U32 index, Kel::Ptr<Pkt> const& pkt);
  Kel::Ptr<Pkt> inputQueueDel(U32 index) { return inputQueue_.del(index); }
  void inputQueueDelAll() { inputQueue_.delAll(); }
  void inputQueueNotify(U32 index) { notify(inputQueueId, &NotifieeConst::onInputQueue, index); }
  InputQueueMetadata inputQueueMetadata() const noexcept { return inputQueue_.metadata(); }
  // Notifies on every call.
  void inputQueueMetadataIs(InputQueueMetadata m);

  // Takes the oldest packet of this end's own queue.
  void doGetRxPkt() override;
  // Queues pkt at the peer and arms the connector's clock, or refuses it when the peer's
  // queue is over its bound. Raises this end's writableCount either way.
  void txPktIs(Kel::Ptr<Pkt> const& pkt) override;

  Kel::TypeInfo const& fwkType() const override;
  static Kel::TypeInfo const& typeInfo();

 protected:
  ~PamConnectorPam() override;

 private:
  friend class PamConnector;
  // The end leaves its connector: no link from or to it stays.
  void linksDel() noexcept;

  PamConnector* pamConnector_;
  PamConnectorPam* otherEnd_ = nullptr;
  Kel::Ptr<Pkt const> peekPkt_;
  U32 peekPktCount_ = 0;
  InputQueue inputQueue_{this, [this](U32 index) { inputQueueNotify(index); }};
  U32 maxBuffer_ = defaultMaxBuffer;
  U32 rxDrops_ = 0;
  std::vector<PamConnectorPam*> pointedBy_;  // the ends whose otherEnd is this one
  bool linksLost_ = false;  // otherEnd or pamConnector went away, as opposed to never set
};

class PamConnector : public Kel::PtrInterface {
 public:
  // The clock is required: a null one throws Kel::RangeException and nothing is made.
  static Kel::Ptr<PamConnector> PamConnectorIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                               Kel::Ptr<Kel::Clock> const& clock);

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }

  Kel::Ptr<PamConnectorPam> pam(Kel::Name const& name) const;
  // Inserts or replaces by the end's name; a null end throws Kel::RangeException.
  void pamIs(Kel::Ptr<PamConnectorPam> const& end);
  Kel::Ptr<PamConnectorPam> pamDel(Kel::Name const& name);
  void pamDelAll();
  U32 pams() const noexcept { return pam_.size(); }

  // The clock reactor: its timeMin() is +infinity while no event is pending. Null once
  // removed.
  Kel::Clock::NotifieeConst const* clock() const noexcept;
  // Another clock moves the reactor to it (running handleClock once); null removes it.
  void clockIs(Kel::Ptr<Kel::Clock> const& clock);
  void clockDel();

  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool initialized) noexcept { initialized_ = initialized; }
  bool hasNotificationActive() const noexcept { return notificationActive_; }
  void hasNotificationActiveIs(bool active);

  void handleInitialized();
  // Arms the clock 1/1024 s ahead unless an event is pending already.
  void doScheduleEvent();
  // pam0's queued packets, then pam1's: one readableCount rise each.
  void handleClock();

  Kel::TypeInfo const& fwkType() const override;

 protected:
  PamConnector(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::Clock> const& clock);
  ~PamConnector() override;

 private:
  friend class PamConnectorPam;
  class KelClock;
  void handleClockOf(Kel::Name const& name);

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::HashMap<Kel::Name, Kel::Ptr<PamConnectorPam>> pam_;
  Kel::Ptr<KelClock> clock_;
  bool initialized_ = false;
  bool notificationActive_ = true;
  std::vector<PamConnectorPam*> ends_;  // every end that names this connector
};

Kel::Ptr<PamConnector> pamConnectorFactory(Kel::Ptr<Kel::ActivityConfig> const& config,
                                           Kel::Ptr<Kel::Clock> const& clock);

}  // namespace Orvan
