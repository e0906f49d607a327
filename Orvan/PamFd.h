#pragma once
// The descriptor of a descriptor-based packet access module: the activity that watches it
// (the module's fileDesc attribute) and the readiness machine that turns the activity's events
// into the module's counters (its fdSm), with the set-up and tear-down every such module
// shares. A module keeps one as a member and opens through attach and start, closes through
// release, so that what a reactor may do in between is handled in one place.
//
// Set-up tells reactors three times: of the new activity (onFileDesc), of the first readable
// and of the first writable report. Any of them may disable or re-open the module, or drop it:
// attach and start then say the activity is no longer the module's, and the caller, holding
// itself for the call (Kel::Keep), stops there. Tear-down lets the machine go first, so that no
// event of the old descriptor reaches the module, then takes the descriptor out of the loop,
// then tells of the activity's removal; the descriptor is handed back open, for the module to
// close as it must (at once, deferred, a tap device's persistence cleared first).
#include <Kel/Activity.h>
#include <Kel/Collections.h>
#include <Orvan/Pam.h>
#include <Orvan/PamFdSm.h>

namespace Orvan {

class PamFd {
 public:
  using Factory = Kel::Ptr<PamFdSm> (*)(Kel::Ptr<Kel::ActivityConfig> const&, Kel::Ptr<Kel::FileDescriptor> const&,
                                        Pam*);
  // How attach hands the descriptor to the activity.
  struct Watch {
    bool nonBlocking = true;
    // Off: a send-only descriptor, which never enters the loop's epoll set.
    bool readable = true;
  };

  // notify tells the module's observers of fileDesc (the module's onFileDesc).
  PamFd(Pam& pam, Kel::AttributeId fileDescId, Kel::NotifyHook<void()> notify);
  PamFd(PamFd const&) = delete;
  PamFd& operator=(PamFd const&) = delete;
  // What releaseSilently leaves: the module's destructor calls that first.
  ~PamFd();

  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept { return fileDesc_.get(); }
  // The descriptor of the activity, -1 when there is none.
  int descriptor() const noexcept;
  // The module's own operations on its attribute.
  Kel::Ptr<Kel::FileDescriptor> fileDescIs(Kel::Name const& name);
  Kel::Ptr<Kel::FileDescriptor> fileDescNew(Kel::Name const& name);
  Kel::Ptr<Kel::FileDescriptor> fileDescDel() { return fileDesc_.del(); }

  Kel::Ptr<PamFdSm> const& fdSm() const noexcept { return fdSm_; }
  // False when sm is held already. A machine let go is retired first: a notification pass
  // may still hold it, and none of its events may reach the module any more.
  bool fdSmIs(Kel::Ptr<PamFdSm> const& sm);
  // The same for a module whose machine is part of its version: a change moves the module's
  // version, and nobody is told.
  void fdSmVersionIs(Kel::Ptr<PamFdSm> const& sm) {
    if (fdSmIs(sm)) pam_.versionInc();
  }

  // activity is still the module's, with a descriptor: what a set-up reads again after each
  // notification.
  bool holds(Kel::FileDescriptor const* activity) const noexcept {
    return activity && fileDesc_.get() == activity && activity->descriptor() >= 0;
  }

  // Set-up, first half: a new activity named name takes fd (an activity held already:
  // Kel::NameInUseException) before the module's observers hear of it. A failure hands fd to
  // close(fd) and throws, nothing changed. Null when an observer let the activity go: fd is
  // then in the hands of whoever did (the module's own tear-down closed it).
  template <class Close>
  Kel::Ptr<Kel::FileDescriptor> attach(int fd, Kel::Name const& name, Watch watch, Close&& close) {
    Kel::Ptr<Kel::FileDescriptor> activity;
    try {
      activity = adopt(fd, name, watch);
    } catch (...) {
      close(fd);
      throw;
    }
    return holds(activity.ptr()) ? activity : nullptr;
  }
  // Set-up, second half: the readiness machine on activity, whose creation raises the
  // module's readableCount and writableCount once. False when a reactor of those reports
  // closed or replaced the descriptor: the machine is retired and nothing stored.
  bool start(Kel::Ptr<Kel::FileDescriptor> const& activity, Factory factory = &PamFdSm::PamFdSmIs);
  // Tear-down: the machine retired and released, the activity's descriptor -1 and handed to
  // close(fd) (not called when there was none), then the activity removed and the module's
  // observers told, when the descriptor is closed already: a reactor that opens anew meets
  // nothing of the old one.
  template <class Close>
  void release(Close&& close) {
    if (int const fd = detach(); fd >= 0) close(fd);
    fileDesc_.del();
  }
  // The same in a destructor, telling nobody: the descriptor, -1 when none, for the caller.
  int releaseSilently() noexcept;
  // The closer of a module that closes at once.
  static void closeNow(int fd) noexcept;

 private:
  static void retire(Kel::Ptr<PamFdSm> const& sm) noexcept;
  // A complete new activity adopted, or an exception with nothing changed.
  Kel::Ptr<Kel::FileDescriptor> adopt(int fd, Kel::Name const& name, Watch watch);
  // The machine retired and released, the activity's descriptor taken: it, or -1.
  int detach() noexcept;

  Pam& pam_;
  Kel::ChildAttr<Kel::FileDescriptor> fileDesc_;
  Kel::Ptr<PamFdSm> fdSm_;
};

}  // namespace Orvan
