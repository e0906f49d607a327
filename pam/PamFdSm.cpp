#include <Orvan/PamFdSm.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("ReqResponsePamFdSm");
Kel::TypeInfo const pamFdSmType("Orvan::PamFdSm", nullptr, {});
Kel::TypeInfo const reqResponsePamFdSmType("Orvan::ReqResponsePamFdSm", &pamFdSmType, {});
}  // namespace

class PamFdSm::KelFileDesc : public Kel::FileDescriptor::Notifiee {
 public:
  KelFileDesc(Kel::Ptr<Kel::FileDescriptor> const& fd, PamFdSm* sm) : Kel::FileDescriptor::Notifiee(fd), sm_(sm) {}
  explicit KelFileDesc(PamFdSm* sm) : sm_(sm) {}
  void smIs(PamFdSm* sm) noexcept { sm_ = sm; }
  Kel::FileDescriptor* fileDesc() const noexcept { return const_cast<Kel::FileDescriptor*>(notifier()); }
  void onReadableCount() override {
    if (sm_) sm_->handleReadable();
  }
  void onWritableCount() override {
    if (sm_) sm_->handleWritable();
  }
  // Pointed at a new activity: the readable report's reactors may retire this reactor, or
  // close or replace what it watches; the writable report is for the activity as it was.
  void onNotifier() override {
    Kel::FileDescriptor const* const fd = notifier();
    int const descriptor = fd ? fd->descriptor() : -1;
    onReadableCount();
    if (!zombie() && notifier() == fd && (!fd || fd->descriptor() == descriptor)) onWritableCount();
  }

 private:
  PamFdSm* sm_;  // plain back pointer, cleared by whoever retires this reactor
};

Kel::Ptr<PamFdSm> PamFdSm::PamFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                     Kel::Ptr<Kel::FileDescriptor> const& fd, Pam* pam) {
  Kel::Ptr<PamFdSm> sm = new PamFdSm(config, fd, pam);
  sm->hasNotificationActiveIs(true);
  return sm;
}

PamFdSm::PamFdSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Kel::FileDescriptor> const& fd, Pam* pam)
    : config_(config), pam_(pam) {
  KEL_ASSERT(pam);
  // Made on the activity directly, so that no handler runs before the module is known.
  if (fd) kelFileDesc_ = new KelFileDesc(fd, this);
  // The module's reactors may release it, or close or replace its descriptor, at the first
  // report: the second is for the descriptor as it was, and only while it still is.
  Kel::Keep const keep(pam_);
  int const descriptor = fd ? fd->descriptor() : -1;
  pam_->readableCountInc(1);
  if (fd && (fd->descriptor() != descriptor || !kelFileDesc_ || kelFileDesc_->zombie())) return;
  pam_->writableCountInc(1);
}

PamFdSm::~PamFdSm() { reactorDel(); }

Kel::FileDescriptor* PamFdSm::fileDesc() const noexcept { return kelFileDesc_ ? kelFileDesc_->fileDesc() : nullptr; }

void PamFdSm::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  if (kelFileDesc_) kelFileDesc_->isRegisteredNotifieeIs(active);
}

void PamFdSm::handleReadable() { pam_->readableCountInc(1); }

void PamFdSm::handleWritable() { pam_->writableCountInc(1); }

void PamFdSm::activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }

void PamFdSm::kelDoZombieReactors(bool zombie) {
  if (kelFileDesc_) kelFileDesc_->zombieIs(zombie);
}

void PamFdSm::reactorDel() {
  Kel::Ptr<KelFileDesc> r = std::move(kelFileDesc_);
  if (!r) return;
  r->zombieIs(true);
  r->smIs(nullptr);
}

Kel::Ptr<Kel::FileDescriptor> PamFdSm::fileDescDel() {
  if (!kelFileDesc_) return Kel::Ptr<Kel::FileDescriptor>();
  Kel::Ptr<Kel::FileDescriptor> fd = kelFileDesc_->fileDesc();
  kelFileDesc_->isRegisteredNotifieeIs(false);
  reactorDel();
  return fd;
}

void PamFdSm::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fd) {
  if (fd.ptr() == fileDesc()) return;
  if (!fd) {
    reactorDel();
    return;
  }
  // The handlers run below; the module's users may drop this machine from inside them.
  Kel::Ptr<PamFdSm> self = this;
  if (!kelFileDesc_) {
    kelFileDesc_ = new KelFileDesc(this);
    kelFileDesc_->isRegisteredNotifieeIs(notificationActive_);
  }
  Kel::Ptr<KelFileDesc> reactor = kelFileDesc_;
  reactor->notifierIs(fd);
}

Kel::TypeInfo const& PamFdSm::fwkType() const { return pamFdSmType; }

Kel::Ptr<ReqResponsePamFdSm> ReqResponsePamFdSm::ReqResponsePamFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config,
                                                                      Kel::Ptr<Kel::FileDescriptor> const& fd,
                                                                      Pam* pam) {
  Kel::Ptr<ReqResponsePamFdSm> sm = new ReqResponsePamFdSm(config, fd, pam);
  sm->hasNotificationActiveIs(true);
  return sm;
}

void ReqResponsePamFdSm::handleWritable() {
  KTRACE(trace, 0, "<unknown>", "ReqResponsePamFdSm::handleWritable");
  // The module arms writable notification on this very activity when a send would block.
  if (Kel::FileDescriptor* fd = fileDesc()) fd->notifyOnWritableIs(false);
  pam()->writableCountInc(1);
}

Kel::TypeInfo const& ReqResponsePamFdSm::fwkType() const { return reqResponsePamFdSmType; }

}  // namespace Orvan
