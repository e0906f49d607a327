#pragma once
#include <Kel/Activity.h>
#include <Kel/Entity.h>
#include <Orvan/TcpFd.h>

namespace Orvan {

class TcpPduPam;

// The readiness state machine of an enabled PDU PAM: each readable notification of the
// TcpFd's descriptor activity becomes socketReadableCountInc(1) on the PAM, each writable
// one socketWritableCountInc(1). The PAM decides which notifications come by switching them
// on the activity. The PAM owns the machine; the machine's pointer back to it is plain, and
// the PAM clears it when it lets the machine go.
class TcpPduFdSm : public Kel::PtrInterface {
 public:
  // With its notifications on.
  static Kel::Ptr<TcpPduFdSm> TcpPduFdSmIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd,
                                           TcpPduPam* pam);

  Kel::Ptr<Kel::ActivityConfig> const& activityConfig() const noexcept { return config_; }
  Kel::Ptr<TcpFd> const& fd() const noexcept { return fd_; }
  TcpPduPam* tcpPduPam() const noexcept { return tcpPduPam_; }
  // The PAM letting the machine go: nothing is forwarded any more.
  void tcpPduPamDel() noexcept;
  // The activity watched, or null.
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept;
  // Null stops watching; another activity is watched instead and looked at once (both
  // handlers run).
  void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc);
  Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  bool initialized() const noexcept { return initialized_; }

  bool hasNotificationActive() const noexcept { return notificationActive_; }
  virtual void hasNotificationActiveIs(bool active);
  virtual void activityConfigIs(Kel::Ptr<Kel::ActivityConfig> const& config);
  virtual void kelDoZombieReactors(bool zombie);

  void handleReadable();
  void handleWriteable();
  void handleInitialized();

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpPduFdSm(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<TcpFd> const& fd, TcpPduPam* pam);
  ~TcpPduFdSm() override;

 private:
  class KelFileDesc;

  Kel::Ptr<Kel::ActivityConfig> config_;
  Kel::Ptr<TcpFd> fd_;
  TcpPduPam* tcpPduPam_;  // plain: the PAM owns this machine
  Kel::Ptr<KelFileDesc> fileDesc_;
  bool initialized_ = false;
  bool notificationActive_ = false;
};

}  // namespace Orvan
