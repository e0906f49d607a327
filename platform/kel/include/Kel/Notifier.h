#pragma once
// Notifiers and notifiees: the one delivery mechanism of entities, clocks, descriptor
// activities and shared tables.
//
// Delivery is synchronous, inside the mutating call, after the change, over a snapshot of
// the registered notifiees in registration order. A notifiee added during a pass is not
// called; one released meanwhile (held only by the snapshot), withdrawn, moved to another
// notifier or retired is skipped. An exception from a callback goes to that notifiee's
// onNotificationException(id) and the pass goes on: the mutator never sees it. The notifier
// is held for the length of its own pass, so a callback may drop the last outside reference.
#include <Kel/Ptr.h>
#include <Kel/Types.h>

#include <exception>
#include <memory>
#include <typeinfo>

namespace Kel {

enum class Hold { counted, weak };

class NotifieeBase;

namespace detail {
// Traces on facility "Kel" and hands the failure to the notifiee.
void notificationFailed(NotifieeBase& n, AttributeId id, char const* what) noexcept;

// Non-owning notifiees in order. Up to one is kept inside the list itself: most notifiers
// have one notifiee, and their pass then reads nothing beside the two objects.
class NotifieeList {
 public:
  NotifieeList() noexcept = default;
  NotifieeList(NotifieeList const&) = delete;
  NotifieeList& operator=(NotifieeList const&) = delete;
  ~NotifieeList() { release(); }
  U32 size() const noexcept { return size_; }
  NotifieeBase* operator[](U32 i) const noexcept { return data_[i]; }
  // The one notifiee of a list of size 1.
  NotifieeBase* only() const noexcept { return one_; }
  NotifieeBase* const* begin() const noexcept { return data_; }
  NotifieeBase* const* end() const noexcept { return data_ + size_; }
  void push_back(NotifieeBase* n);
  // Keeps the order of the others; back inside once one is left.
  void erase(NotifieeBase* n) noexcept;
  void clear() noexcept;

 private:
  void release() noexcept {
    if (data_ != &one_) delete[] data_;
  }
  // Inside (&one_) exactly while the size is at most 1.
  NotifieeBase** data_ = &one_;
  U32 size_ = 0;
  U32 capacity_ = 1;
  NotifieeBase* one_ = nullptr;
};
}  // namespace detail

class Notifier : public PtrInterface {
 public:
  U32 notifiees() const noexcept { return U32(list_.size()); }

 protected:
  Notifier() = default;
  Notifier(Notifier const&) = delete;
  Notifier& operator=(Notifier const&) = delete;
  // Every notifiee attached, registered or not, loses its link: its notifier becomes null.
  ~Notifier() override;

  // The one delivery pass. N is the notifiee interface that declares cb; notifiees that are
  // not an N are not called. Arguments are passed as lvalues to every notifiee.
  template <class N, class... P, class... A>
  void notify(AttributeId id, void (N::*cb)(P...), A&&... args) const {
    deliver(id, cb, args...);
  }
  // A collection's callbacks are overloaded (onX(key) beside onX()); these pick the one whose
  // arity matches the arguments, which the general form cannot deduce.
  template <class N>
  void notify(AttributeId id, void (N::*cb)()) const {
    deliver(id, cb);
  }
  template <class N, class P, class A>
  void notify(AttributeId id, void (N::*cb)(P), A&& arg) const {
    deliver(id, cb, arg);
  }

 private:
  template <class N, class... P, class... A>
  void deliver(AttributeId id, void (N::*cb)(P...), A&... args) const;
  template <class N, class... P, class... A>
  [[gnu::noinline]] void deliverAll(AttributeId id, void (N::*cb)(P...), A&... args) const;
  // One notifiee of a snapshot, held by the pass.
  template <class N, class... P, class... A>
  void call(NotifieeBase* b, AttributeId id, void (N::*cb)(P...), A&... args) const;
  template <class N, class... P, class... A>
  static void invoke(NotifieeBase& b, N* n, AttributeId id, void (N::*cb)(P...), A&... args);

  friend class NotifieeBase;
  // Every attached notifiee is in exactly one of the two, so that the destructor reaches
  // the withdrawn and retired ones too.
  mutable detail::NotifieeList list_;    // registered, in registration order
  mutable detail::NotifieeList parked_;  // withdrawn or retired
};

class NotifieeBase : public PtrInterface {
 public:
  bool isRegisteredNotifiee() const noexcept { return active_; }
  // Registers with the notifier, or withdraws: a withdrawn notifiee is told nothing. A
  // notifiee must be held by a Ptr to be told anything (delivery holds it for the call): one
  // on the stack or in a member is skipped, which a debug build asserts when it registers.
  void isRegisteredNotifieeIs(bool active);
  void hasNotificationActiveIs(bool active) { isRegisteredNotifieeIs(active); }
  bool hasNotificationActive() const noexcept { return active_; }
  // A retired notifiee is told nothing, ever again.
  bool zombie() const noexcept { return zombie_; }
  void zombieIs(bool z);
  void kelDoZombieReactors(bool z) { zombieIs(z); }
  // Called when a callback of this notifiee threw; the pass has traced the failure.
  virtual void onNotificationException(AttributeId) {}

 protected:
  NotifieeBase() = default;
  // Attaches at once; never calls onNotifier().
  explicit NotifieeBase(Notifier const* n, Hold h = Hold::counted);
  NotifieeBase(NotifieeBase const&) = delete;
  NotifieeBase& operator=(NotifieeBase const&) = delete;
  ~NotifieeBase() override;

  Notifier const* notifierBase() const noexcept { return notifier_; }
  // Same object: nothing. Otherwise leaves the old notifier, attaches to n (a counted
  // reference unless weak) and, when n is non-null and this notifiee is active and not
  // retired, calls onNotifier(): "pointed at a new object, its handler runs once".
  void notifierBaseIs(Notifier const* n, Hold h = Hold::counted);
  virtual void onNotifier() {}

  // For time reactors, whose scheduler tracks registration (the clock keeps its own set).
  virtual void onRegistrationChange() {}

 private:
  friend class Notifier;
  enum class Place : U8 { none, listed, parked };
  bool listed() const noexcept { return place_ == Place::listed; }
  // Puts this notifiee into the notifier's list its state calls for, or into none.
  void place();
  void unplace() noexcept;
  void registrationChanged();
  // This notifiee as the interface N, or null when it is not one.
  template <class N>
  N* as() noexcept;
  template <class N>
  [[gnu::noinline]] N* asLookedUp() noexcept;

  // The small fields first: they fill the tail of the counted base, so that what a pass
  // reads (count, cast cache) shares the object's first cache line.
  bool active_ = true;
  bool zombie_ = false;
  Place place_ = Place::none;
  U8 castNext_ = 0;  // the cache slot the next new interface takes
  Notifier const* notifier_ = nullptr;
  // The last two interfaces passes looked this notifiee up as, and what they found: a pass
  // would otherwise spend most of its time in dynamic_cast, and a module notifies through
  // its own interface and its base's in turn. An object's type is fixed while it can be
  // called (passes skip objects being built or destroyed).
  struct Cast {
    std::type_info const* as = nullptr;
    void* to = nullptr;
  };
  Cast cast_[2];
  Ptr<Notifier const> hold_;  // set only for a counted hold
};

// Typed access to the notifier; every notifiee interface derives from one of these.
template <class T, class Base>
class NotifieeOf : public Base {
 public:
  NotifieeOf() = default;
  explicit NotifieeOf(T const* n, Hold h = Hold::counted) : Base(n, h) {}
  explicit NotifieeOf(Ptr<T const> const& n, Hold h = Hold::counted) : Base(n.ptr(), h) {}
  T const* notifier() const noexcept { return static_cast<T const*>(this->notifierBase()); }
  void notifierIs(T const* n, Hold h = Hold::counted) { this->notifierBaseIs(n, h); }
  void notifierIs(Ptr<T const> const& n, Hold h = Hold::counted) { this->notifierBaseIs(n.ptr(), h); }
};

template <class N>
inline N* NotifieeBase::as() noexcept {
  std::type_info const* const t = &typeid(N);
  if (cast_[0].as == t) return static_cast<N*>(cast_[0].to);
  if (cast_[1].as == t) return static_cast<N*>(cast_[1].to);
  return asLookedUp<N>();
}

template <class N>
N* NotifieeBase::asLookedUp() noexcept {
  N* const n = dynamic_cast<N*>(this);
  cast_[castNext_] = {&typeid(N), n};
  castNext_ ^= 1;
  return n;
}

// A single notifiee, the usual case, needs no snapshot: its pass stays small enough to
// inline into the mutator, and skips what cannot have changed since the list was read.
template <class N, class... P, class... A>
inline void Notifier::deliver(AttributeId id, void (N::*cb)(P...), A&... args) const {
  if (U32 const count = list_.size(); count != 1) {
    if (count) deliverAll(id, cb, args...);
    return;
  }
  NotifieeBase* const b = list_.only();
  // A notifiee whose count is 0 is being built or destroyed and is not called.
  if (b->references() == 0) return;
  N* const n = b->template as<N>();
  if (!n) return;
  Ptr<Notifier const> keep;
  if (references() > 0) keep = this;
  Ptr<NotifieeBase> const hold(b);
  invoke(*b, n, id, cb, args...);
}

template <class N, class... P, class... A>
void Notifier::deliverAll(AttributeId id, void (N::*cb)(P...), A&... args) const {
  Ptr<Notifier const> keep;
  if (references() > 0) keep = this;
  // The snapshot holds each notifiee; one whose count is 0 is being built or destroyed and
  // is not called.
  U32 const count = list_.size();
  constexpr U32 inlineSlots = 8;
  Ptr<NotifieeBase> small[inlineSlots];
  std::unique_ptr<Ptr<NotifieeBase>[]> big;
  Ptr<NotifieeBase>* snap = small;
  if (count > inlineSlots) {
    big.reset(new Ptr<NotifieeBase>[count]);
    snap = big.get();
  }
  for (U32 i = 0; i < count; ++i)
    if (list_[i]->references() > 0) snap[i] = list_[i];
  for (U32 i = 0; i < count; ++i) call(snap[i].ptr(), id, cb, args...);
}

template <class N, class... P, class... A>
void Notifier::call(NotifieeBase* b, AttributeId id, void (N::*cb)(P...), A&... args) const {
  // Released by an earlier callback (held by the snapshot only), moved, withdrawn or retired.
  if (!b || b->references() <= 1 || b->notifier_ != this || !b->listed()) return;
  if (N* const n = b->template as<N>()) invoke(*b, n, id, cb, args...);
}

template <class N, class... P, class... A>
inline void Notifier::invoke(NotifieeBase& b, N* n, AttributeId id, void (N::*cb)(P...), A&... args) {
  try {
    (n->*cb)(args...);
  } catch (std::exception const& e) {
    detail::notificationFailed(b, id, e.what());
  } catch (...) {
    detail::notificationFailed(b, id, "unknown exception");
  }
}

}  // namespace Kel
