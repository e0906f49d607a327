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
}  // namespace detail

Notifier::~Notifier() {
  std::vector<NotifieeBase*> left;
  left.swap(list_);
  for (NotifieeBase* n : left) {
    n->inList_ = false;
    n->notifier_ = nullptr;
    // A counted hold can remain only if it was taken while we were dying: dropping it
    // just lowers the parked count.
    n->hold_ = nullptr;
  }
}

NotifieeBase::NotifieeBase(Notifier const* n, Hold h) : notifier_(n) {
  if (n && h == Hold::counted) hold_ = n;
  join();
}

NotifieeBase::~NotifieeBase() {
  leave();
  notifier_ = nullptr;
  hold_ = nullptr;  // may destroy the notifier: we have left its list already
}

void NotifieeBase::join() {
  if (listed() && !inList_) {
    notifier_->list_.push_back(this);
    inList_ = true;
  }
}

void NotifieeBase::leave() {
  if (inList_ && notifier_) {
    auto& l = notifier_->list_;
    auto it = std::find(l.begin(), l.end(), this);
    if (it != l.end()) l.erase(it);
  }
  inList_ = false;
}

void NotifieeBase::isRegisteredNotifieeIs(bool active) {
  if (active_ == active) return;
  active_ = active;
  if (listed())
    join();
  else
    leave();
  onRegistrationChange();
}

void NotifieeBase::zombieIs(bool z) {
  if (zombie_ == z) return;
  zombie_ = z;
  if (listed())
    join();
  else
    leave();
  onRegistrationChange();
}

void NotifieeBase::notifierBaseIs(Notifier const* n, Hold h) {
  if (n == notifier_) return;
  leave();
  Ptr<Notifier const> old = hold_;  // released after we are attached elsewhere
  hold_ = (n && h == Hold::counted) ? Ptr<Notifier const>(n) : Ptr<Notifier const>();
  notifier_ = n;
  join();
  onRegistrationChange();
  old = nullptr;
  if (n && active_ && !zombie_) onNotifier();
}

}  // namespace Kel
