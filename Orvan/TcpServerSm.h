#pragma once
// The TCP server state machine: keeps one listening socket for a TcpServerConfig and reports
// it in a TcpServerStatus. A start opens the socket in the configured namespace, applies the
// socket options and keys, binds and listens; each readable notification then accepts one
// connection, applies the options to it and queues it in the status, where the owner takes
// it. A failed start is retried every retryInterval seconds, and a non-zero timeout ends the
// run that many seconds after its first start. One peer's failed connection costs the
// others nothing: only a failure of the listener itself closes it. A shortage of
// descriptors, buffers or memory closes nothing: accepting pauses until the next retry.
#include <Orvan/TcpConfig.h>
#include <Orvan/TcpServerStatus.h>
#include <Orvan/TcpSmBase.h>

namespace Orvan {

class TcpServerSm : public TcpSmBase {
 public:
  enum AttrId : Kel::AttributeId {
    tcpServerConfigId = Kel::firstAttributeId,
    tcpServerStatusId,
    listenIpAddrId,
    listenPortId,
    fdId,
    fileDescId,
    restartOnAcceptErrorId,
    backlogId,
    v6OnlyId,
    handleAcceptId,
    startListenerId,
    stopListenerId,
    restartListenerId,
    stopRetryTimerId,
    restartRetryTimerId,
    handleServerErrorId,
    cleanupId
  };

  // With its notifications on; the first start runs at the next loop turn. Both the
  // configuration and the status must be given.
  static Kel::Ptr<TcpServerSm> TcpServerSmIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                             Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
                                             Kel::Ptr<TcpServerStatus> const& tcpServerStatus);

  Kel::Ptr<TcpServerConfig const> const& tcpServerConfig() const noexcept { return tcpServerConfig_; }
  Kel::Ptr<TcpServerStatus> tcpServerStatus() const noexcept;
  virtual Kel::Ptr<TcpServerStatus> tcpServerStatusDel();
  virtual void tcpServerStatusIs(Kel::Ptr<TcpServerStatus> const& status);
  IpGenAddr listenIpAddr() const noexcept;
  Port listenPort() const noexcept;

  // The listening socket, and its descriptor activity, which follows it.
  Kel::Ptr<TcpFd> fd() const noexcept;
  virtual Kel::Ptr<TcpFd> fdDel();
  virtual void fdIs(Kel::Ptr<TcpFd> const& fd);
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept;
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  virtual void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc);

  // Plain stores, for the next start (backlog, v6Only) or the next accept failure.
  bool restartOnAcceptError() const noexcept { return restartOnAcceptError_; }
  virtual void restartOnAcceptErrorIs(bool b) { restartOnAcceptError_ = b; }
  int backlog() const noexcept { return backlog_; }
  virtual void backlogIs(int b) { backlog_ = b; }
  bool v6Only() const noexcept { return v6Only_; }
  virtual void v6OnlyIs(bool b) { v6Only_ = b; }

  // One accept on the listener's readability.
  void handleAccept();
  // Accepts refused for want of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS,
  // ENOMEM), whatever restartOnAcceptError says: each keeps the listener and the queue,
  // stops reading the listener until the retry timer, armed for max(retryInterval, 1)
  // seconds, is due, and counts one here.
  U32 acceptResourceErrors() const noexcept { return acceptResourceErrors_; }
  // True when listening now or already; already listening, accepting resumes.
  bool startListener();
  // Both timers stopped, the queue dropped, the listener closed; the reason is kept.
  void stopListener();
  bool restartListener();
  void stopRetryTimer();
  // Due retryInterval seconds from now, every time.
  void restartRetryTimer();
  // Records the failure and closes the listening socket.
  void handleServerError(Kel::String8 const& functionName, Kel::String8 const& errorString);
  void cleanup();

  void hasNotificationActiveIs(bool b) override;
  void handleRetry() override;
  void handleTimeout() override;
  Kel::String8 formatDerivedType() const override;
  AddressFamily af() const override;
  void handleInitialized() override;
  void handleSocketOptions() override;
  void handleSocketMd5AuthOption(IpGenAddrWithMask const& prefix) override;
  void kelDoZombieReactors(bool b) override;
  // The configuration of a server machine cannot be replaced: both throw
  // ImmutableAttrMutationException "Orvan::TcpServerSm::tcpConfig".
  Kel::Ptr<TcpConfigBase const> tcpConfigDel() override;
  void tcpConfigIs(Kel::Ptr<TcpConfigBase const> const& config) override;

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpServerSm(Kel::Ptr<Ost::TimerWheel> const& timerWheel, Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
              Kel::Ptr<TcpServerStatus> const& tcpServerStatus);
  ~TcpServerSm() override;

 private:
  class KelFd;
  class KelFileDesc;
  class KelTcpServerStatus;
  TcpServerStatus& status() const;
  bool startFailed(char const* step);
  void connectionFailed(char const* step, int err);
  void doAcceptBackoff(int err);

  Kel::Ptr<TcpServerConfig const> tcpServerConfig_;
  Kel::Ptr<KelTcpServerStatus> kelTcpServerStatus_;
  Kel::Ptr<KelFd> kelFd_;
  Kel::Ptr<KelFileDesc> kelFileDesc_;
  U32 acceptResourceErrors_ = 0;
  bool restartOnAcceptError_ = true;
  int backlog_ = 5;
  bool v6Only_ = true;
};

Kel::Ptr<TcpServerSm> tcpServerSmFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                         Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
                                         Kel::Ptr<TcpServerStatus> const& tcpServerStatus);

// The TcpConnSocket of an accepted socket: the peer (getpeername) as source, the local end
// (getsockname) as destination, read in the family af. The empty value, errno kept, when
// either call fails (a connection reset before it was taken has no peer).
TcpConnSocket socketAccepted(Kel::Ptr<TcpFd> const& fd, AddressFamily af);

}  // namespace Orvan
