/*
 * Holds, for one Pam, a descriptor activity and the state machine that turns its readiness into
 * the Pam's counts. adopt wraps an open descriptor in an activity, start attaches a machine to it,
 * and detach takes the two apart and hands the number back.
 */
#include <Orvan/PamFd.h>

#include <unistd.h>

namespace Orvan {

namespace {
Kel::Ptr<Kel::FileDescriptor> newActivity(Kel::Name const& name) { return new Kel::FileDescriptor(name); }
}  // namespace

PamFd::PamFd(Pam& pam, Kel::AttributeId fileDescId, Kel::NotifyHook<void()> notify)
    : pam_(pam), fileDesc_(pam, fileDescId, "fileDesc", std::move(notify)) {}

PamFd::~PamFd() { releaseSilently(); }

int PamFd::descriptor() const noexcept {
  Kel::FileDescriptor const* const activity = fileDesc_.get().ptr();
  return activity ? activity->descriptor() : -1;
}

Kel::Ptr<Kel::FileDescriptor> PamFd::fileDescIs(Kel::Name const& name) { return fileDesc_.is(name, newActivity); }
Kel::Ptr<Kel::FileDescriptor> PamFd::fileDescNew(Kel::Name const& name) {
  return fileDesc_.newChild(name, newActivity);
}

void PamFd::retire(Kel::Ptr<PamFdSm> const& sm) noexcept {
  if (sm) sm->fileDescDel();
}

bool PamFd::fdSmIs(Kel::Ptr<PamFdSm> const& sm) {
  if (fdSm_ == sm) return false;
  Kel::Ptr<PamFdSm> const old = std::move(fdSm_);
  fdSm_ = sm;
  retire(old);
  return true;
}

Kel::Ptr<Kel::FileDescriptor> PamFd::adopt(int fd, Kel::Name const& name, Watch watch) {
  Kel::Ptr<Kel::FileDescriptor> made;
  // Complete before it is adopted: the observers told of it see the descriptor in place.
  auto make = [&](Kel::Name const& n) {
    made = newActivity(n);
    if (!watch.readable) made->notifyOnReadableIs(false);
    made->descriptorIs(fd);
    made->nonBlockingIs(watch.nonBlocking);
    return made;
  };
  try {
    return fileDesc_.newChild(name, make);
  } catch (...) {
    // On failure the activity gives the descriptor up, so the number stays with the caller. The
    // child slot is cleared only if it still holds this activity, since an observer may have
    // replaced it.
    if (made) {
      made->descriptorIs(-1);
      if (fileDesc_.get() == made) fileDesc_.clearSilently();
    }
    throw;
  }
}

bool PamFd::start(Kel::Ptr<Kel::FileDescriptor> const& activity, Factory factory) {
  if (!holds(activity.ptr())) return false;
  Kel::Ptr<PamFdSm> const sm = factory(nullptr, activity, &pam_);
  // Building a PamFdSm raises the Pam's counts, and their observers may release or replace the
  // activity. A machine made for one no longer held is retired, not stored.
  if (!holds(activity.ptr())) {
    retire(sm);
    return false;
  }
  fdSmIs(sm);
  return true;
}

int PamFd::detach() noexcept {
  Kel::Ptr<PamFdSm> const sm = std::move(fdSm_);
  // Retired first, so the machine's reactor is unregistered before the descriptor becomes -1.
  retire(sm);
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc_.get();
  if (!activity) return -1;
  int const fd = activity->descriptor();
  activity->descriptorIs(-1);
  return fd;
}

void PamFd::closeNow(int fd) noexcept { ::close(fd); }

int PamFd::releaseSilently() noexcept {
  int const fd = detach();
  fileDesc_.clearSilently();
  return fd;
}

}  // namespace Orvan
