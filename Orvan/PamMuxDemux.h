#pragma once
// Carries the traffic of many keyed packet access modules (the many PAMs, manyPam) over one
// (the one PAM, onePam). In the mux direction each packet read from a many PAM is wrapped in
// place by the subclass's doEncapsulate and sent on the one PAM; in the demux direction each
// packet read from the one PAM is unwrapped by decapsulate, which names the many PAM it goes
// to. The wrapping format belongs to the subclass; the base versions of both stop the process.
//
// All work happens in reactors: one on the one PAM, one reader per many PAM (manyPamSm, kept
// in step with manyPam), and one on the process's activity clock. An activation of a reader
// works until its PAM is empty or 1 second has passed (checked after every packet, on the
// coarse clock: a precise read costs a quarter of a forwarded packet; a many PAM in mode
// disabled is drained without a limit); then it queues its key in pamDeferred
// (invalidPacket stands for the one PAM) and asks the clock for the next turn, which serves
// one entry. The queue holds at most twice as many entries as there are readers.
//
// Hooks and the PAMs' own operations may remove a reader or the one PAM, or release the
// multiplexer itself: an activation then ends at once. A reader that finds no one PAM drops
// what its PAM holds (with a trace naming its key), so a level-triggered channel is not left
// readable.
#include <Kel/Activity.h>
#include <Kel/HashMap.h>
#include <Kel/Life.h>
#include <Kel/LinkQueue.h>
#include <Orvan/Pam.h>
#include <Orvan/ValueType.h>

#include <vector>

namespace Orvan {

class PamMuxDemux : public Kel::PtrInterface {
 public:
  enum Mode : U32 { disabled = 0, mux = 1, demux = 2, both = 3 };
  ORVAN_NESTED_ENUM(Mode, "PamMuxDemux::Mode", {"disabled", 0}, {"mux", 1}, {"demux", 2}, {"both", 3})

  // The key decapsulate returns for a packet of no many PAM; in pamDeferred, the one PAM.
  static constexpr U32 invalidPacket = 0xFFFFFFFFu;
  static constexpr double budgetSeconds = 1.0;

  class KelOnePam;
  class KelManyPamSm;
  class KelClock;
  using ManyPam = Kel::HashMap<U32, Kel::Ptr<Pam>>;
  using ManyPamSm = Kel::HashMap<U32, Kel::Ptr<KelManyPamSm>>;
  using PamDeferred = Kel::LinkQueue<U32>;
  using PamDeferredMetadata = Kel::LinkQueueMetadata;

  // A multiplexer on onePam (may be null) with its notifications active.
  static Kel::Ptr<PamMuxDemux> PamMuxDemuxIs(Kel::Ptr<Pam> const& onePam);

  // The wrapping, supplied by a subclass: pkt is changed in place into what the one PAM
  // sends; from is the key of the many PAM it came from.
  virtual void doEncapsulate(Kel::Ptr<Pkt> const& pkt, U32 from);
  // False drops a packet of a many PAM before it is wrapped. The base keeps every packet.
  virtual bool filterManyPamInboundPacket(Kel::Ptr<Pkt> const& pkt, U32 from);
  // The unwrapping: pkt changed in place into what a many PAM sends; the result is that
  // PAM's key, or invalidPacket.
  virtual U32 decapsulate(Kel::Ptr<Pkt> const& pkt);

  Kel::Ptr<Pam> onePam() const noexcept;
  // Another PAM is read at once; the same one changes nothing; null releases it.
  virtual void onePamIs(Kel::Ptr<Pam> const& pam);
  // The PAM removed, or null.
  virtual Kel::Ptr<Pam> onePamDel();

  Kel::Ptr<Pam> manyPam(U32 key) const;
  U32 manyPams() const noexcept { return manyPam_.size(); }
  ManyPam::Iterator manyPamIter() const noexcept { return manyPam_.begin(); }
  // Creates, re-points (reading the new PAM at once) or, with null, removes the entry and
  // its reader; the entry holding pam already changes nothing.
  virtual void manyPamIs(U32 key, Kel::Ptr<Pam> const& pam);
  // The PAM removed with its reader, or null.
  virtual Kel::Ptr<Pam> manyPamDel(U32 key);
  virtual Kel::Ptr<Pam> manyPamDel(ManyPam::Iterator const& it);
  virtual void manyPamNotify(U32) {}
  void manyPamDelAll();

  Mode mode() const noexcept { return mode_; }
  // Read by every activation; nothing is read because it changed.
  virtual void modeIs(Mode mode) { mode_ = mode; }

  // The PAM of the reader under key, or null.
  Kel::Ptr<Pam const> manyPamSm(U32 key) const;
  U32 manyPamSms() const noexcept { return manyPamSm_.size(); }
  ManyPamSm::Iterator manyPamSmIter() const noexcept { return manyPamSm_.begin(); }
  virtual void manyPamSmIs(U32 key, Kel::Ptr<Pam const> const& pam);
  virtual Kel::Ptr<Pam const> manyPamSmDel(U32 key);
  virtual Kel::Ptr<Pam const> manyPamSmDel(ManyPamSm::Iterator const& it);
  virtual void manyPamSmNotify(U32) {}
  void manyPamSmDelAll();

  // The key queued under index, 0 when none.
  U32 pamDeferred(U32 index) const { return pamDeferred_.get(index); }
  U32 pamDeferreds() const noexcept { return pamDeferred_.size(); }
  PamDeferred::Iterator pamDeferredIter() const noexcept { return pamDeferred_.begin(); }
  // Appends, also a key queued already.
  virtual void pamDeferredEnq(U32 key) { pamDeferred_.enq(key); }
  // The head's key, removed; 0 on an empty queue.
  virtual U32 pamDeferredDeq() { return pamDeferred_.deq(); }
  virtual void pamDeferredIs(U32 index, U32 key) { pamDeferred_.is(index, key); }
  virtual U32 pamDeferredDel(U32 index) { return pamDeferred_.del(index); }
  virtual U32 pamDeferredDel(PamDeferred::Iterator const& it) { return pamDeferred_.del(it); }
  virtual void pamDeferredNotify(U32) {}
  void pamDeferredDelAll() { pamDeferred_.delAll(); }
  PamDeferredMetadata pamDeferredMetadata() const noexcept { return pamDeferred_.metadata(); }
  void pamDeferredMetadataIs(PamDeferredMetadata m) noexcept { pamDeferred_.metadataIs(m); }

  // The clock reactor (its timeMin() is +infinity while nothing is deferred), or null.
  Kel::Clock::NotifieeConst const* clock() const noexcept;
  // Another clock moves the reactor to it, running handleTime once; null releases it.
  virtual void clockIs(Kel::Ptr<Kel::Clock const> const& clock);
  // The clock removed, or null.
  virtual Kel::Ptr<Kel::Clock const> clockDel();

  // Kept for the owner; the multiplexer neither sets nor reads it.
  bool initialized() const noexcept { return initialized_; }
  virtual void initializedIs(bool initialized) { initialized_ = initialized; }

  bool hasNotificationActive() const noexcept { return notificationActive_; }
  // Passed on to every reactor.
  virtual void hasNotificationActiveIs(bool active);
  virtual void kelDoZombieReactors(bool zombie);

  // The one PAM's packets to the many PAMs, within the budget.
  void handleReadableOne();
  // Serves the head of pamDeferred.
  void handleTime();
  // Attaches the process's activity clock.
  void handleInitialized();

  Kel::TypeInfo const& fwkType() const override;

 protected:
  explicit PamMuxDemux(Kel::Ptr<Pam> const& onePam);
  // Every reactor retired and cut loose; packets still waiting in the PAMs stay there.
  ~PamMuxDemux() override;

 private:
  // Queues key for the clock's next turn, unless the queue is at its bound.
  void doDefer(U32 key);
  template <class R>
  static void retire(Kel::Ptr<R> const& r);
  // The one PAM, not held.
  Pam* onePamNow() const noexcept;
  // The many PAM under key, or null, not held; what the demux direction asks for every packet.
  Pam* manyPamFor(U32 key) const noexcept;
  // Keeps manyPamByKey_ in step with a change of manyPam_ under key (room for a new key is
  // made before the change).
  void manyPamByKeyIs(U32 key, Pam* pam) noexcept;

  // Watched by an activation, which learns from it that a hook released the multiplexer.
  Kel::Life life_;
  Kel::Ptr<KelOnePam> onePam_;
  ManyPam manyPam_;
  // The PAMs of manyPam_ under keys below directKeys, indexed by key (null where none):
  // one read per packet where the hash index takes two or three cache lines. Plain
  // pointers: manyPam_ holds the references, and the two change together.
  static constexpr U32 directKeys = 1024;
  std::vector<Pam*> manyPamByKey_;
  Mode mode_ = disabled;
  ManyPamSm manyPamSm_;
  PamDeferred pamDeferred_{nullptr, [this](U32 index) { pamDeferredNotify(index); }};
  Kel::Ptr<KelClock> clock_;
  bool initialized_ = false;
  bool notificationActive_ = true;
};

// A reader of one many PAM.
class PamMuxDemux::KelManyPamSm : public Pam::NotifieeConst {
 public:
  KelManyPamSm(PamMuxDemux* me, U32 key) : me_(me), key_(key) {}
  U32 key() const noexcept { return key_; }
  // The many PAM's packets to the one PAM, within the budget.
  void handleReadableMany();
  void onReadableCount() override { handleReadableMany(); }

 protected:
  void onNotifier() override { handleReadableMany(); }

 private:
  friend class PamMuxDemux;
  // Still this multiplexer's reader of pam.
  bool reads(Pam const* pam) const noexcept { return me_ && notifier() == pam && !zombie(); }

  PamMuxDemux* me_;  // plain: cleared by the multiplexer when it lets the reader go
  U32 const key_;
};

}  // namespace Orvan
