#pragma once
// The TCP client state machine: keeps one outgoing connection to the configured server and
// reports it in a TcpClientStatus. An attempt opens a socket in the configured namespace,
// binds the local address when one of the server's family is set, applies the socket
// options and keys, and starts a non-blocking connect that the socket's writability
// completes; the connected socket goes to the status's connSocket and the machine lets it
// go. Failures retry on the retry timer with optional exponential back-off, a pending
// connect is abandoned after kernelTcpTimeout, and a non-zero timeout ends the run that many
// seconds after its first attempt. It never blocks the loop and keeps at most one attempt.
#include <Orvan/TcpClientStatus.h>
#include <Orvan/TcpConfig.h>
#include <Orvan/TcpSmBase.h>

namespace Orvan {

class TcpClientSm : public TcpSmBase {
 public:
  enum AttrId : Kel::AttributeId {
    clientIdId = Kel::firstAttributeId,
    tcpClientConfigId,
    tcpClientStatusId,
    serverIpAddrId,
    serverPortId,
    clientIpAddrId,
    retryTimerJitterPercentageId,
    fdId,
    fileDescId,
    startConnectionId,
    handleConnectId,
    stopConnectionId,
    connectionConfirmedId,
    stopRetryTimerId,
    restartRetryTimerId,
    handleClientErrorId,
    getClientSocketId,
    cleanupId
  };

  // With its notifications on; the first attempt runs at the next loop turn. Both the
  // configuration and the status must be given.
  static Kel::Ptr<TcpClientSm> TcpClientSmIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
                                             Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
                                             Kel::Ptr<TcpClientStatus> const& tcpClientStatus);

  U32 clientId() const noexcept { return clientId_; }
  Kel::Ptr<TcpClientConfig const> const& tcpClientConfig() const noexcept { return tcpClientConfig_; }
  Kel::Ptr<TcpClientStatus> const& tcpClientStatus() const noexcept { return tcpClientStatus_; }
  IpGenAddr serverIpAddr() const noexcept;
  Port serverPort() const noexcept;
  IpGenAddr clientIpAddr() const noexcept;
  // No jitter is applied to any timer.
  virtual U32 retryTimerJitterPercentage() const { return 0; }

  // The socket of the attempt under way, and its descriptor activity, which follows it.
  Kel::Ptr<TcpFd> fd() const noexcept;
  virtual Kel::Ptr<TcpFd> fdDel();
  virtual void fdIs(Kel::Ptr<TcpFd> const& fd);
  Kel::Ptr<Kel::FileDescriptor> fileDesc() const noexcept;
  virtual Kel::Ptr<Kel::FileDescriptor> fileDescDel();
  virtual void fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc);

  // True while a connect is in progress, false when the attempt failed at once. A socket
  // of an earlier attempt is closed first.
  bool startConnection();
  // The connect's outcome, on the socket's writability.
  void handleConnect();
  // Both timers stopped, any socket closed, the status idle with an empty connSocket.
  void stopConnection();
  // Adopts a socket connected outside the machine; false when its options cannot be applied.
  bool connectionConfirmed(Kel::Ptr<TcpFd> const& fd, IpGenAddr const& srcIpAddr, Port srcPort, Port dstPort);
  void stopRetryTimer();
  // Due after the interval the status calls for: retryInterval when idle, the back-off
  // when failed, kernelTcpTimeout while connecting. Connected or timed out is a broken
  // precondition.
  void restartRetryTimer();
  void handleClientError(Kel::String8 const& functionName, Kel::String8 const& errorString);
  // The connected socket's descriptor, else the pending one's, else -1.
  int getClientSocket() const;
  void cleanup();

  void hasNotificationActiveIs(bool b) override;
  void handleRetry() override;
  void handleTimeout() override;
  Kel::String8 formatDerivedType() const override;
  AddressFamily af() const override;
  void handleInitialized() override;
  void handleSocketOptions() override;
  void handleSocketMd5AuthOption(IpGenAddrWithMask const& addrWithMask) override;
  void kelDoZombieReactors(bool b) override;
  // The configuration of a client machine cannot be replaced: both throw
  // ImmutableAttrMutationException "Orvan::TcpClientSm::tcpConfig".
  Kel::Ptr<TcpConfigBase const> tcpConfigDel() override;
  void tcpConfigIs(Kel::Ptr<TcpConfigBase const> const& config) override;

  Kel::TypeInfo const& fwkType() const override;

 protected:
  TcpClientSm(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
              Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
              Kel::Ptr<TcpClientStatus> const& tcpClientStatus);
  ~TcpClientSm() override;

 private:
  class KelFd;
  class KelFileDesc;
  bool attemptFailed(char const* step);

  U32 clientId_;
  Kel::Ptr<TcpClientConfig const> tcpClientConfig_;
  Kel::Ptr<TcpClientStatus> tcpClientStatus_;
  Kel::Ptr<KelFd> kelFd_;
  Kel::Ptr<KelFileDesc> kelFileDesc_;
};

Kel::Ptr<TcpClientSm> tcpClientSmFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
                                         Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
                                         Kel::Ptr<TcpClientStatus> const& tcpClientStatus);

// The wait after a failed attempt: retryInterval shifted left by (retryTimes modulo
// exponentialBackoffRetries), or retryInterval when that is 0. A result beyond 32 bits, or a
// shift of 32 or more of a non-zero interval, saturates at 0xFFFFFFFF instead of losing bits.
U32 backoffInterval(U32 retryInterval, U32 retryTimes, U32 exponentialBackoffRetries) noexcept;

}  // namespace Orvan
