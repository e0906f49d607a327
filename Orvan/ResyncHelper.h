#pragma once
// The resync and cleanup clocks of a routing-netlink reader that must resynchronise its view
// (the namespace's netlink state machine, the kernel mirror's Manager), which owns the helper.
// Each clock fires once per deadline set and +infinity parks it; a scheduling replaces the
// deadline set before, so a run of triggers closer than the delay yields one resync. The
// resync deadline parks itself and asks the owner to resync; the cleanup deadline asks it for
// one more portion of its cleanup and stays as its firing left it.
//
// The machine `Sm` derives from this and gives what its reader does its own way, called
// without a virtual call:
//   static void traced(Step)       the line each step traces on entry;
//   static char const* unitFile()  the unit an assertion names (its KEL_UNIT_FILE);
//   void resyncDue(), cleanupDue() what a deadline asks of the owner, which is held for the call.
// It keeps the names its owner knows it by (the owner's pointer, the read-outs of the clocks).
#include <Kel/Activity.h>
#include <Kel/Assert.h>
#include <Kel/NestedReactor.h>

namespace Orvan {

template <class Sm, class Owner>
class ResyncHelper : public Kel::PtrInterface {
 public:
  static constexpr Kel::Seconds delayBeforeResyncDefault = 3.0;
  static constexpr Kel::Seconds delayBeforeCleanupDefault = 0.0;

  // Made with the factory, which switches its reactors on.
  static Kel::Ptr<Sm> ResyncHelperSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                       Kel::Ptr<Kel::Clock const> const& resyncClock,
                                       Kel::Ptr<Kel::Clock const> const& cleanupClock, Owner* owner) {
    Kel::Ptr<Sm> sm = new Sm(config, resyncClock, cleanupClock, owner);
    sm->hasNotificationActiveIs(true);
    return sm;
  }

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }
  void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }
  Kel::Ptr<Kel::Clock const> resyncClock() const noexcept { return Kel::notifierOf(resyncClock_); }
  Kel::Ptr<Kel::Clock const> cleanupClock() const noexcept { return Kel::notifierOf(cleanupClock_); }
  // Plain stores: a deadline already set keeps its value.
  Kel::Seconds delayBeforeResync() const noexcept { return delayBeforeResync_; }
  void delayBeforeResyncIs(Kel::Seconds d) noexcept { delayBeforeResync_ = d; }
  Kel::Seconds delayBeforeCleanup() const noexcept { return delayBeforeCleanup_; }
  void delayBeforeCleanupIs(Kel::Seconds d) noexcept { delayBeforeCleanup_ = d; }
  bool initialized() const noexcept { return initialized_; }
  void initializedIs(bool b) noexcept { initialized_ = b; }

  void hasNotificationActiveIs(bool active) {
    if (resyncClock_) resyncClock_->hasNotificationActiveIs(active);
    if (cleanupClock_) cleanupClock_->hasNotificationActiveIs(active);
  }
  // Retires both clock reactors: nothing fires afterwards.
  void kelDoZombieReactors(bool zombie) {
    if (resyncClock_) resyncClock_->kelDoZombieReactors(zombie);
    if (cleanupClock_) cleanupClock_->kelDoZombieReactors(zombie);
  }

  void doScheduleResync() {
    Sm::traced(Step::scheduleResync);
    deadlineIs(resyncClock_, Kel::now() + delayBeforeResync_);
  }
  void doCancelScheduledResync() {
    Sm::traced(Step::cancelResync);
    deadlineIs(resyncClock_, Kel::infinity);
  }
  void doScheduleCleanup() {
    Sm::traced(Step::scheduleCleanup);
    deadlineIs(cleanupClock_, Kel::now() + delayBeforeCleanup_);
  }
  void doCancelScheduledCleanup() {
    Sm::traced(Step::cancelCleanup);
    deadlineIs(cleanupClock_, Kel::infinity);
  }
  void handleInitialized() {
    Sm::traced(Step::initialized);
    initializedIs(true);
    deadlineIs(resyncClock_, Kel::infinity);
    deadlineIs(cleanupClock_, Kel::infinity);
  }

// An assertion names the unit of the machine it stops in, as its other assertions do.
#pragma push_macro("KEL_UNIT_FILE")
#undef KEL_UNIT_FILE
#define KEL_UNIT_FILE Sm::unitFile()
  void handleResyncTimeout() {
    Sm::traced(Step::resyncTimeout);
    KEL_ASSERT(initialized());
    deadlineIs(resyncClock_, Kel::infinity);
    if (!owner_) return;
    Kel::Keep const keep(owner_);
    static_cast<Sm*>(this)->resyncDue();
  }
  void handleCleanupTimeout() {
    Sm::traced(Step::cleanupTimeout);
    KEL_ASSERT(initialized());
    if (!owner_) return;
    Kel::Keep const keep(owner_);
    static_cast<Sm*>(this)->cleanupDue();
  }
#pragma pop_macro("KEL_UNIT_FILE")

 protected:
  enum class Step {
    initialized,
    scheduleResync,
    cancelResync,
    scheduleCleanup,
    cancelCleanup,
    resyncTimeout,
    cleanupTimeout
  };
  class KelClock : public Kel::ClockReactor<ResyncHelper> {
   public:
    using Kel::ClockReactor<ResyncHelper>::ClockReactor;
  };

  // Builds a reactor on each clock given, then parks both.
  ResyncHelper(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::Clock const> const& resyncClock,
               Kel::Ptr<Kel::Clock const> const& cleanupClock, Owner* owner)
      : config_(config), owner_(owner) {
    if (resyncClock) resyncClock_ = new KelClock(resyncClock, this, &ResyncHelper::handleResyncTimeout);
    if (cleanupClock) cleanupClock_ = new KelClock(cleanupClock, this, &ResyncHelper::handleCleanupTimeout);
    handleInitialized();
  }
  ~ResyncHelper() override {
    Kel::retire(resyncClock_);
    Kel::retire(cleanupClock_);
  }

  // Not counted: the owner holds the helper and clears this when it goes.
  Owner* owner() const noexcept { return owner_; }
  void ownerIs(Owner* owner) noexcept { owner_ = owner; }
  // The deadline each clock is set to: +infinity while parked or without a clock.
  Kel::Seconds resyncClockTimeMin() const noexcept { return deadline(resyncClock_); }
  Kel::Seconds cleanupClockTimeMin() const noexcept { return deadline(cleanupClock_); }
  // Re-pointed to another clock, a reactor runs its handler once; a null clock drops it.
  void resyncClockIs(Kel::Ptr<Kel::Clock const> const& clock) {
    Kel::reactorIs(resyncClock_, clock, this, &ResyncHelper::handleResyncTimeout);
  }
  void resyncClockDel() { Kel::retire(resyncClock_); }
  void cleanupClockIs(Kel::Ptr<Kel::Clock const> const& clock) {
    Kel::reactorIs(cleanupClock_, clock, this, &ResyncHelper::handleCleanupTimeout);
  }
  void cleanupClockDel() { Kel::retire(cleanupClock_); }

 private:
  static void deadlineIs(Kel::Ptr<KelClock> const& clock, Kel::Seconds t) {
    if (clock) clock->timeMinIs(t);
  }
  static Kel::Seconds deadline(Kel::Ptr<KelClock> const& clock) noexcept {
    return clock ? clock->timeMin() : Kel::infinity;
  }

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<KelClock> resyncClock_;
  Kel::Ptr<KelClock> cleanupClock_;
  Owner* owner_;
  Kel::Seconds delayBeforeResync_ = delayBeforeResyncDefault;
  Kel::Seconds delayBeforeCleanup_ = delayBeforeCleanupDefault;
  bool initialized_ = false;
};

}  // namespace Orvan
