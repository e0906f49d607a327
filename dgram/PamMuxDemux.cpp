#include <Orvan/PamMuxDemux.h>

#include <Kel/Assert.h>
#include <Kel/Trace.h>

#include <limits>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("PamMuxDemux");
constexpr char const name[] = "<unknown>";
constexpr double never = std::numeric_limits<double>::infinity();

Kel::TypeInfo const pamMuxDemuxType("Orvan::PamMuxDemux", nullptr,
                                    {{"onePam", Kel::firstAttributeId},
                                     {"manyPam", Kel::firstAttributeId + 1},
                                     {"mode", Kel::firstAttributeId + 2},
                                     {"doEncapsulate", Kel::firstAttributeId + 3},
                                     {"filterManyPamInboundPacket", Kel::firstAttributeId + 4},
                                     {"decapsulate", Kel::firstAttributeId + 5},
                                     {"manyPamSm", Kel::firstAttributeId + 6},
                                     {"handleReadableOne", Kel::firstAttributeId + 7},
                                     {"pamDeferred", Kel::firstAttributeId + 8},
                                     {"clock", Kel::firstAttributeId + 9},
                                     {"handleTime", Kel::firstAttributeId + 10},
                                     {"initialized", Kel::firstAttributeId + 11},
                                     {"handleInitialized", Kel::firstAttributeId + 12},
                                     {"invalidPacket", Kel::firstAttributeId + 13},
                                     {"hasNotificationActiveIs", Kel::firstAttributeId + 14}});

// The time budget of a burst, asked after every packet. A read of the coarse clock costs
// about as much as moving a small packet through the multiplexer, so with live time it is
// read only as often as the pace of the burst needs: next after as many packets as take a
// hundredth of the budget at the pace seen so far, at most 16. Manual time, which tests move
// from a hook at any packet, is read after every packet.
class Budget {
 public:
  Budget() : start_(Kel::coarseNow()), manual_(Kel::activityManager()->manualTime()) {}
  bool spent() noexcept {
    ++packets_;
    if (--untilRead_ > 0) return false;
    double const elapsed = Kel::coarseNow() - start_;
    if (elapsed > PamMuxDemux::budgetSeconds) return true;
    untilRead_ = 1;
    if (!manual_) {
      double const perPacket = elapsed / packets_;
      if (perPacket * maxStride <= slice)
        untilRead_ = maxStride;
      else if (perPacket < slice)
        untilRead_ = U32(slice / perPacket);
    }
    return false;
  }

 private:
  static constexpr U32 maxStride = 16;
  static constexpr double slice = PamMuxDemux::budgetSeconds / 100;
  double const start_;
  bool const manual_;
  U32 packets_ = 0;
  U32 untilRead_ = 1;
};

}  // namespace

class PamMuxDemux::KelOnePam : public Pam::Notifiee {
 public:
  explicit KelOnePam(PamMuxDemux* me) : me_(me) {}
  KelOnePam(Kel::Ptr<Pam> const& pam, PamMuxDemux* me) : Pam::Notifiee(pam.ptr()), me_(me) {}
  void onReadableCount() override {
    if (me_) me_->handleReadableOne();
  }

 protected:
  void onNotifier() override { onReadableCount(); }

 private:
  friend class PamMuxDemux;
  PamMuxDemux* me_;  // plain: cleared by the multiplexer when it lets the reactor go
};

class PamMuxDemux::KelClock : public Kel::Clock::NotifieeConst {
 public:
  explicit KelClock(PamMuxDemux* me) : me_(me) {}
  void onTime() override {
    if (me_) me_->handleTime();
  }

 protected:
  void onNotifier() override { onTime(); }

 private:
  friend class PamMuxDemux;
  PamMuxDemux* me_;  // plain: cleared by the multiplexer when it lets the reactor go
};

// A reactor the multiplexer lets go: told nothing more, and its back pointer cleared, since a
// notification pass may still hold it.
template <class R>
void PamMuxDemux::retire(Kel::Ptr<R> const& r) {
  if (!r) return;
  r->zombieIs(true);
  r->isRegisteredNotifieeIs(false);
  r->me_ = nullptr;
}

Kel::TypeInfo const& PamMuxDemux::fwkType() const { return pamMuxDemuxType; }

Kel::Ptr<PamMuxDemux> PamMuxDemux::PamMuxDemuxIs(Kel::Ptr<Pam> const& onePam) {
  Kel::Ptr<PamMuxDemux> m = new PamMuxDemux(onePam);
  m->hasNotificationActiveIs(true);
  return m;
}

PamMuxDemux::PamMuxDemux(Kel::Ptr<Pam> const& onePam)  {
  // Made on the PAM directly: what waits in it is read at its next readable notification.
  if (onePam) onePam_ = new KelOnePam(onePam, this);
  handleInitialized();
}

PamMuxDemux::~PamMuxDemux() {
  life_.end();
  kelDoZombieReactors(true);
  retire(onePam_);
  for (auto const& e : manyPamSm_) retire(e.value());
  retire(clock_);
  clock_ = nullptr;
  pamDeferred_.clearSilently();
}

void PamMuxDemux::handleInitialized() {
  KTRACE(trace, 1, name, "void Orvan::PamMuxDemux::handleInitialized()");
  clockIs(Kel::activityManager()->clock());
}

void PamMuxDemux::doEncapsulate(Kel::Ptr<Pkt> const&, U32) {
  KEL_ASSERT(0 && "Need to implement doEncapsulate in a derived class");
}

bool PamMuxDemux::filterManyPamInboundPacket(Kel::Ptr<Pkt> const&, U32) { return true; }

U32 PamMuxDemux::decapsulate(Kel::Ptr<Pkt> const&) {
  KEL_ASSERT(0 && "Need to implement decapsulate in a derived class");
  return invalidPacket;
}

// --- The one PAM ----------------------------------------------------------------------

Kel::Ptr<Pam> PamMuxDemux::onePam() const noexcept { return onePamNow(); }

Pam* PamMuxDemux::onePamNow() const noexcept { return onePam_ ? onePam_->notifier() : nullptr; }

void PamMuxDemux::onePamIs(Kel::Ptr<Pam> const& pam) {
  if (!pam) {
    onePamDel();
    return;
  }
  if (!onePam_) {
    onePam_ = new KelOnePam(this);
    onePam_->isRegisteredNotifieeIs(notificationActive_);
  }
  Kel::Ptr<KelOnePam> const reactor = onePam_;
  reactor->notifierIs(pam.ptr());
}

Kel::Ptr<Pam> PamMuxDemux::onePamDel() {
  Kel::Ptr<KelOnePam> const reactor = std::move(onePam_);
  if (!reactor) return nullptr;
  retire(reactor);
  return reactor->notifier();
}

// --- The many PAMs and their readers ------------------------------------------------

Pam* PamMuxDemux::manyPamFor(U32 key) const noexcept {
  if (key < directKeys) return key < manyPamByKey_.size() ? manyPamByKey_[key] : nullptr;
  Kel::Ptr<Pam> const* pam = manyPam_.find(key);
  return pam ? pam->ptr() : nullptr;
}

void PamMuxDemux::manyPamByKeyIs(U32 key, Pam* pam) noexcept {
  if (key < manyPamByKey_.size()) manyPamByKey_[key] = pam;
}

Kel::Ptr<Pam> PamMuxDemux::manyPam(U32 key) const { return manyPamFor(key); }

void PamMuxDemux::manyPamIs(U32 key, Kel::Ptr<Pam> const& pam) {
  Kel::Ptr<Pam>* const held = manyPam_.find(key);
  if (held ? *held == pam : !pam) return;
  // The index leaves the old PAM before the reference it mirrors goes, so that nothing told
  // of that PAM's last reference finds it there; a new key has its room first, so that the
  // insertion cannot fail halfway.
  if (held) {
    manyPamByKeyIs(key, pam.ptr());
    if (pam)
      *held = pam;
    else
      manyPam_.erase(key);
  } else {
    if (key < directKeys && key >= manyPamByKey_.size()) manyPamByKey_.resize(size_t(key) + 1, nullptr);
    manyPam_.insert(key, pam);
    manyPamByKeyIs(key, pam.ptr());
  }
  manyPamNotify(key);
  manyPamSmIs(key, pam);
}

Kel::Ptr<Pam> PamMuxDemux::manyPamDel(U32 key) { return manyPamDel(manyPam_.at(key)); }

Kel::Ptr<Pam> PamMuxDemux::manyPamDel(ManyPam::Iterator const& it) {
  if (!it.valid()) return nullptr;
  U32 const key = it.key();
  Kel::Ptr<Pam> pam;
  manyPamByKeyIs(key, nullptr);
  manyPam_.erase(it, &pam);
  manyPamNotify(key);
  manyPamSmDel(key);
  return pam;
}

void PamMuxDemux::manyPamDelAll() {
  for (ManyPam::Iterator it = manyPam_.begin(); it.valid(); ++it) manyPamDel(it);
}

Kel::Ptr<Pam const> PamMuxDemux::manyPamSm(U32 key) const {
  Kel::Ptr<KelManyPamSm> const* reader = manyPamSm_.find(key);
  return reader ? (*reader)->notifier() : nullptr;
}

void PamMuxDemux::manyPamSmIs(U32 key, Kel::Ptr<Pam const> const& pam) {
  if (!pam) {
    manyPamSmDel(key);
    return;
  }
  Kel::Ptr<KelManyPamSm> reader;
  if (Kel::Ptr<KelManyPamSm> const* held = manyPamSm_.find(key)) {
    reader = *held;
  } else {
    reader = new KelManyPamSm(this, key);
    reader->isRegisteredNotifieeIs(notificationActive_);
    manyPamSm_.insert(key, reader);
    manyPamSmNotify(key);
  }
  reader->notifierIs(pam);
}

Kel::Ptr<Pam const> PamMuxDemux::manyPamSmDel(U32 key) { return manyPamSmDel(manyPamSm_.at(key)); }

Kel::Ptr<Pam const> PamMuxDemux::manyPamSmDel(ManyPamSm::Iterator const& it) {
  if (!it.valid()) return nullptr;
  U32 const key = it.key();
  Kel::Ptr<KelManyPamSm> reader;
  manyPamSm_.erase(it, &reader);
  retire(reader);
  manyPamSmNotify(key);
  return reader->notifier();
}

void PamMuxDemux::manyPamSmDelAll() {
  for (ManyPamSm::Iterator it = manyPamSm_.begin(); it.valid(); ++it) manyPamSmDel(it);
}

// --- The clock ----------------------------------------------------------------------

Kel::Clock::NotifieeConst const* PamMuxDemux::clock() const noexcept { return clock_.ptr(); }

void PamMuxDemux::clockIs(Kel::Ptr<Kel::Clock const> const& clock) {
  if (!clock) {
    clockDel();
    return;
  }
  if (!clock_) {
    clock_ = new KelClock(this);
    clock_->isRegisteredNotifieeIs(notificationActive_);
  }
  Kel::Ptr<KelClock> const reactor = clock_;
  reactor->notifierIs(clock);
}

Kel::Ptr<Kel::Clock const> PamMuxDemux::clockDel() {
  Kel::Ptr<KelClock> const reactor = std::move(clock_);
  if (!reactor) return nullptr;
  retire(reactor);
  return reactor->notifier();
}

// --- Notification -------------------------------------------------------------------

void PamMuxDemux::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  if (onePam_) onePam_->isRegisteredNotifieeIs(active);
  for (auto const& e : manyPamSm_) e.value()->isRegisteredNotifieeIs(active);
  if (clock_) clock_->isRegisteredNotifieeIs(active);
}

void PamMuxDemux::kelDoZombieReactors(bool zombie) {
  if (onePam_) onePam_->zombieIs(zombie);
  for (auto const& e : manyPamSm_) e.value()->zombieIs(zombie);
  if (clock_) clock_->zombieIs(zombie);
}

// --- The handlers -------------------------------------------------------------------

void PamMuxDemux::KelManyPamSm::handleReadableMany() {
  PamMuxDemux* const me = me_;
  if (!me || me->mode_ == demux) return;
  // Held for the activation: a hook may drop the reader, its PAM or the multiplexer.
  Kel::Ptr<KelManyPamSm> const self = this;
  Kel::Ptr<Pam const> const pam = notifier();
  if (!pam) return;
  Budget budget;
  // The one PAM is held across packets and taken again only when a hook replaced it: one
  // held here cannot share its address with its successor.
  Kel::Ptr<Pam> one;
  for (;;) {
    Kel::Ptr<Pkt> const pkt = pam->rxPkt();
    if (!pkt || !reads(pam.ptr())) return;
    KTRACE(trace, 8, name, "Pkt from many source " << key_ << " (" << pam->name() << "). Size: " << pkt->bytes());
    if (Pam* const current = me->onePamNow(); current != one.ptr()) one = current;
    if (me->mode_ == disabled) {
      KTRACE(trace, 7, name,
             "Discarding Pkt to single dest " << (one ? one->name() : Kel::Name()) << ". Size: " << pkt->bytes()
                                              << " since mode is disabled.");
      continue;
    }
    if (!one) {
      KTRACE(trace, 3, name, "No single dest: discarding Pkt from many source " << key_ << ". Size: " << pkt->bytes());
    } else if (!me->filterManyPamInboundPacket(pkt, key_)) {
      if (!reads(pam.ptr())) return;
      KTRACE(trace, 7, name, " Pkt is filtered out. Discarding ");
    } else {
      me->doEncapsulate(pkt, key_);
      if (!reads(pam.ptr())) return;
      KTRACE(trace, 7, name, "Pkt to single dest " << one->name() << ". Size: " << pkt->bytes());
      one->txPktIs(pkt);
      if (!reads(pam.ptr())) return;
    }
    if (budget.spent()) break;
  }
  KTRACE(trace, 7, name, "Packet processing exceeds 1 second. Reschedule.");
  me->doDefer(key_);
}

void PamMuxDemux::handleReadableOne() {
  if (mode_ == mux) return;
  Kel::Life::Watch const life = life_.watch();
  Budget budget;
  // The one PAM and the last target are held across packets and taken again only when they
  // changed (a hook may replace or remove either): one held here cannot share its address
  // with its successor. A burst to one key so takes one hold, not one per packet.
  Kel::Ptr<Pam> one;
  Kel::Ptr<Pam> target;
  for (;;) {
    // None: an entry of the one PAM served after its removal, which reads nothing.
    Pam* const current = onePamNow();
    if (!current) return;
    if (current != one.ptr()) one = current;
    Kel::Ptr<Pkt> const pkt = one->rxPkt();
    if (!pkt || !life.alive()) return;
    KTRACE(trace, 8, name, "Pkt from single source " << one->name() << ". Size: " << pkt->bytes());
    if (mode_ == disabled) {
      KTRACE(trace, 7, name,
             "Discarding Pkt from " << one->name() << ". Size: " << pkt->bytes() << " since mode is disabled.");
    } else {
      U32 const key = decapsulate(pkt);
      if (!life.alive()) return;
      if (key == invalidPacket) {
        KTRACE(trace, 7, name, "Invalid packet");
      } else if (Pam* const found = manyPamFor(key)) {
        if (found != target.ptr()) target = found;
        KTRACE(trace, 7, name, "Pkt to " << key << " (" << target->name() << "). Size: " << pkt->bytes());
        target->txPktIs(pkt);
        if (!life.alive()) return;
      } else {
        KTRACE(trace, 3, name, "No corresponding output for key: " << key);
      }
    }
    if (budget.spent()) break;
  }
  KTRACE(trace, 7, name, "Packet processing exceeds 1 second. Reschedule.");
  doDefer(invalidPacket);
}

void PamMuxDemux::doDefer(U32 key) {
  if (pamDeferred_.size() >= 2 * manyPamSm_.size())
    KTRACE(trace, 3, name, "pamDeferred queue is too long");
  else
    pamDeferredEnq(key);
  if (clock_) clock_->timeMinIs(0.0);
}

void PamMuxDemux::handleTime() {
  KTRACE(trace, 3, name, "void Orvan::PamMuxDemux::handleTime()");
  if (clock_) clock_->timeMinIs(never);
  Kel::Life::Watch const life = life_.watch();
  U32 const key = pamDeferredDeq();
  if (key == invalidPacket) {
    handleReadableOne();
  } else if (Kel::Ptr<KelManyPamSm> const* reader = manyPamSm_.find(key)) {
    Kel::Ptr<KelManyPamSm> const held = *reader;
    held->handleReadableMany();
  } else {
    KTRACE(trace, 2, name, "pamKey " << key << " not found");
  }
  if (life.alive() && !pamDeferred_.empty() && clock_) clock_->timeMinIs(0.0);
}

}  // namespace Orvan
