// The readiness machine of an enabled PDU PAM: the descriptor activity's notifications,
// forwarded to the PAM as socket readable and writable counts.
#include <Orvan/TcpPduFdSm.h>
#include <Orvan/TcpPduPam.h>

#include <Kel/Assert.h>
#include <Kel/Life.h>
#include <Kel/ValueText.h>

#include "TcpPduPamSupport.h"
#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <span>
#include <sstream>
#include <utility>

namespace Orvan {

namespace {
Kel::TypeInfo const tcpPduFdSmType("Orvan::TcpPduFdSm", nullptr, {});
}  // namespace

class TcpPduFdSm::KelFileDesc : public Kel::FileDescriptor::Notifiee {
 public:
  KelFileDesc(Kel::FileDescriptor* a, TcpPduFdSm* sm) : Kel::FileDescriptor::Notifiee(a), sm_(sm) {}
  void ownerIs(TcpPduFdSm* sm) noexcept { sm_ = sm; }
  void onReadableCount() override {
    if (sm_) sm_->handleReadable();
  }
  void onWritableCount() override {
    if (sm_) sm_->handleWriteable();
  }
  void onNotifier() override {
    onReadableCount();
    if (!zombie()) onWritableCount();
  }

 private:
  TcpPduFdSm* sm_;  // plain back pointer, cleared when the machine drops this reactor
};

Kel::Ptr<TcpPduFdSm> TcpPduFdSm::TcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                              TcpPduPam* pam) {
  Kel::Ptr<TcpPduFdSm> sm = new TcpPduFdSm(config, fd, pam);
  sm->hasNotificationActiveIs(true);
  return sm;
}

TcpPduFdSm::TcpPduFdSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd, TcpPduPam* pam)
    : config_(config), fd_(fd), tcpPduPam_(pam) {
  // Made on the activity directly: no handler runs before the machine is complete.
  if (fd_) fileDescIs(fd_->fileDesc());
  handleInitialized();
}

TcpPduFdSm::~TcpPduFdSm() { TcpSm::drop(fileDesc_); }

Kel::TypeInfo const& TcpPduFdSm::fwkType() const { return tcpPduFdSmType; }

void TcpPduFdSm::tcpPduPamDel() noexcept {
  tcpPduPam_ = nullptr;
  TcpSm::drop(fileDesc_);
}

Kel::Ptr<Kel::FileDescriptor> TcpPduFdSm::fileDesc() const noexcept { return TcpSm::notifierOf(fileDesc_); }

void TcpPduFdSm::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) {
  Kel::Ptr<TcpPduFdSm> self = initialized_ ? this : nullptr;  // the handlers may drop this machine
  TcpSm::bind(fileDesc_, fileDesc.ptr(), this);
}

Kel::Ptr<Kel::FileDescriptor> TcpPduFdSm::fileDescDel() { return TcpSm::drop(fileDesc_); }

void TcpPduFdSm::hasNotificationActiveIs(bool active) {
  notificationActive_ = active;
  TcpSm::activeIs(active, fileDesc_);
}

void TcpPduFdSm::activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config) { config_ = config; }

void TcpPduFdSm::kelDoZombieReactors(bool zombie) { TcpSm::zombieIs(zombie, fileDesc_); }

// Both the machine and the PAM are held for the step: the PAM's owner may disable or drop
// the PAM from inside it.
void TcpPduFdSm::handleReadable() {
  if (!initialized_ || !tcpPduPam_) return;
  Kel::Ptr<TcpPduFdSm> self = this;
  Kel::Ptr<TcpPduPam> pam = tcpPduPam_;
  pam->socketReadableCountInc(1);
}

void TcpPduFdSm::handleWriteable() {
  if (!initialized_ || !tcpPduPam_) return;
  Kel::Ptr<TcpPduFdSm> self = this;
  Kel::Ptr<TcpPduPam> pam = tcpPduPam_;
  pam->socketWritableCountInc(1);
}

void TcpPduFdSm::handleInitialized() { initialized_ = true; }

}  // namespace Orvan
