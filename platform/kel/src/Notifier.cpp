#include <Kel/Notifier.h>
#include <Kel/Trace.h>

#include <algorithm>

namespace Kel {

namespace {
TraceHandle const& kelTrace() {
  static TraceHandle const* th = new TraceHandle("Kel");
  return *th;
}
}  // namespace

namespace detail {
void notificationFailed(NotifieeBase& n, AttributeId id, char const* what) noexcept {
  try {
    KTRACE(kelTrace(), 0, "<unknown>",
           "exception from notification of attribute " << id << ": " << what);
    n.onNotificationException(id);
  } catch (...) {
    // A failing exception handler must not stop the pass either.
  }
}

void NotifieeList::push_back(NotifieeBase* n) {
  if (size_ == capacity_) {
    U32 const grown = capacity_ < 4 ? 4 : 2 * capacity_;
    NotifieeBase** fresh = new NotifieeBase*[grown];  // a failure changes nothing
    std::copy(begin(), end(), fresh);
    release();
    data_ = fresh;
    capacity_ = grown;
  }
  data_[size_++] = n;
}

void NotifieeList::erase(NotifieeBase* n) noexcept {
  NotifieeBase** const last = data_ + size_;
  NotifieeBase** const at = std::find(data_, last, n);
  if (at == last) return;
  std::copy(at + 1, last, at);
  if (--size_ > 1 || data_ == &one_) return;
  one_ = size_ ? data_[0] : nullptr;
  release();
  data_ = &one_;
  capacity_ = 1;
}

void NotifieeList::clear() noexcept {
  release();
  data_ = &one_;
  size_ = 0;
  capacity_ = 1;
}

}  // namespace detail

// Detaching runs no code of the notifiees: the lists stay still while they are walked.
Notifier::~Notifier() {
  for (detail::NotifieeList* l : {&list_, &parked_}) {
    for (NotifieeBase* n : *l) {
      n->place_ = NotifieeBase::Place::none;
      n->notifier_ = nullptr;
      // A counted hold can remain only if it was taken while we were dying: dropping it
      // just lowers the parked count.
      n->hold_ = nullptr;
    }
    l->clear();
  }
}

NotifieeBase::NotifieeBase(Notifier const* n, Hold h) : notifier_(n) {
  if (n && h == Hold::counted) hold_ = n;
  place();
}

NotifieeBase::~NotifieeBase() {
  unplace();
  notifier_ = nullptr;
  hold_ = nullptr;  // may destroy the notifier: we have left its lists already
}

void NotifieeBase::place() {
  Place const want = !notifier_ ? Place::none : active_ && !zombie_ ? Place::listed : Place::parked;
  if (want == place_) return;
  unplace();
  if (want == Place::none) return;
  (want == Place::listed ? notifier_->list_ : notifier_->parked_).push_back(this);
  place_ = want;
}

void NotifieeBase::unplace() noexcept {
  if (place_ == Place::none) return;
  (place_ == Place::listed ? notifier_->list_ : notifier_->parked_).erase(this);
  place_ = Place::none;
}

// A notifiee that nobody holds (on the stack, a member) is never called: say so where it
// registers, in a debug build. The constructor cannot tell: the count is 0 there anyway.
void NotifieeBase::registrationChanged() {
  place();
#ifndef NDEBUG
  if (listed()) KEL_ASSERT_TEXT(references() > 0, "notifiee registered without a Ptr holding it");
#endif
  onRegistrationChange();
}

void NotifieeBase::isRegisteredNotifieeIs(bool active) {
  if (active_ == active) return;
  active_ = active;
  registrationChanged();
}

void NotifieeBase::zombieIs(bool z) {
  if (zombie_ == z) return;
  zombie_ = z;
  registrationChanged();
}

void NotifieeBase::notifierBaseIs(Notifier const* n, Hold h) {
  if (n == notifier_) return;
  unplace();
  Ptr<Notifier const> old = hold_;  // released after we are attached elsewhere
  hold_ = (n && h == Hold::counted) ? Ptr<Notifier const>(n) : Ptr<Notifier const>();
  notifier_ = n;
  registrationChanged();
  old = nullptr;
  if (n && active_ && !zombie_) onNotifier();
}

}  // namespace Kel
