#pragma once
// The nested reactor of an owner that holds it: a plain back pointer to the owner (the owner
// counts the reactor, never the other way round) and one handler of the owner, run for each
// event. A handler may drop the owner's last outside reference, so the owner is held for the
// call; an owner whose count is 0 (being built or destroyed) is not called at all. Pointed at
// another notifier, the reactor runs its handler once. The owner's destructor lets it go with
// `retire`, which also clears the back pointer: a pass that still holds the reactor calls
// nothing. An owner names its reactor `Kel<Attr>` by deriving from the reactor of its kind.
#include <Kel/Activity.h>
#include <Kel/Life.h>

#include <type_traits>

namespace Kel {

template <class Notifiee, class Owner>
class NestedReactor : public Notifiee {
 public:
  using OwnerType = Owner;
  using Handler = void (Owner::*)();

  template <class N>
  NestedReactor(N const& notifier, Owner* owner, Handler handler)
      : Notifiee(notifier), owner_(owner), handler_(handler) {}
  Owner* owner() const noexcept { return owner_; }
  void ownerIs(Owner* owner) noexcept { owner_ = owner; }

 protected:
  void run() {
    if (!owner_ || owner_->references() == 0) return;
    Keep const keep(owner_);
    (owner_->*handler_)();
  }
  void onNotifier() override { run(); }

 private:
  Owner* owner_;  // plain back pointer, cleared by the owner's destructor
  Handler handler_;
};

// Runs the handler when the clock reaches the reactor's time.
template <class Owner>
class ClockReactor : public NestedReactor<Clock::NotifieeConst, Owner> {
 public:
  using NestedReactor<Clock::NotifieeConst, Owner>::NestedReactor;
  void onTime() override { this->run(); }
};

// Runs the handler on each readable count of the descriptor activity.
template <class Owner>
class ReadableReactor : public NestedReactor<FileDescriptor::Notifiee, Owner> {
 public:
  using NestedReactor<FileDescriptor::Notifiee, Owner>::NestedReactor;
  void onReadableCount() override { this->run(); }
};

// Runs the handler on each writable count of the descriptor activity (a connect's end).
template <class Owner>
class WritableReactor : public NestedReactor<FileDescriptor::Notifiee, Owner> {
 public:
  using NestedReactor<FileDescriptor::Notifiee, Owner>::NestedReactor;
  void onWritableCount() override { this->run(); }
};

// The owner lets its reactor go: told nothing more, its back pointer cleared.
template <class Reactor>
void retire(Ptr<Reactor>& reactor) {
  if (!reactor) return;
  reactor->zombieIs(true);
  reactor->ownerIs(nullptr);
  reactor = nullptr;
}

// The setter of a nested reactor: a null notifier retires it; the reactor there is pointed at
// the notifier (its handler runs once); without one, a reactor is made on the notifier.
template <class Reactor, class N>
void reactorIs(Ptr<Reactor>& reactor, N const& notifier, typename Reactor::OwnerType* owner,
               typename Reactor::Handler handler) {
  if (!notifier)
    retire(reactor);
  else if (reactor)
    reactor->notifierIs(notifier);
  else
    reactor = new Reactor(notifier, owner, handler);
}

// What a reactor watches, or null without one.
template <class Reactor>
auto notifierOf(Ptr<Reactor> const& reactor) noexcept {
  using N = std::remove_pointer_t<decltype(reactor->notifier())>;
  return reactor ? Ptr<N>(reactor->notifier()) : Ptr<N>();
}

}  // namespace Kel
