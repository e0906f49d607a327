/*
 * Runs the client side of a TCP connection: it opens a non-blocking connect, learns the outcome
 * when the socket turns writable, and hands the connected socket to the owner through the shared
 * status object. Failures record a reason, set the status to failed and arm the retry timer, whose
 * handler starts another attempt. An optional timeout bounds the whole run. The status is also the
 * machine's own state, since the retry delay and the choice of current socket are read from it, so
 * it must be set before those steps. Observers run inside these calls, so entry points keep the
 * machine alive.
 */
#include <Orvan/TcpClientSm.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>

#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <sstream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpClientServer");
Kel::TypeInfo const tcpClientSmType("Orvan::TcpClientSm", nullptr,
                                    {{"clientId", TcpClientSm::clientIdId},
                                     {"tcpClientConfig", TcpClientSm::tcpClientConfigId},
                                     {"tcpClientStatus", TcpClientSm::tcpClientStatusId},
                                     {"serverIpAddr", TcpClientSm::serverIpAddrId},
                                     {"serverPort", TcpClientSm::serverPortId},
                                     {"clientIpAddr", TcpClientSm::clientIpAddrId},
                                     {"retryTimerJitterPercentage", TcpClientSm::retryTimerJitterPercentageId},
                                     {"fd", TcpClientSm::fdId},
                                     {"fileDesc", TcpClientSm::fileDescId},
                                     {"startConnection", TcpClientSm::startConnectionId},
                                     {"handleConnect", TcpClientSm::handleConnectId},
                                     {"stopConnection", TcpClientSm::stopConnectionId},
                                     {"connectionConfirmed", TcpClientSm::connectionConfirmedId},
                                     {"stopRetryTimer", TcpClientSm::stopRetryTimerId},
                                     {"restartRetryTimer", TcpClientSm::restartRetryTimerId},
                                     {"handleClientError", TcpClientSm::handleClientErrorId},
                                     {"getClientSocket", TcpClientSm::getClientSocketId},
                                     {"cleanup", TcpClientSm::cleanupId}});

using Status = TcpClientStatus::ConnectionStatus;

// Binds to the configured local address when it is one of the socket's family and not the
// wildcard; any other address means no bind. 0, or -1 with errno kept.
int socketBindClient(int sd, AddressFamily af, IpGenAddr const& address) {
  TCP_TRACE(trace, 8, "Bind: sd=" << sd << " af=" << af << " addr=" << address);
  IpGenAddr local;
  if (af == AddressFamily::ipv4 && address.v4Addr() != IpAddr::ipAddrZero)
    local = address.v4Addr();
  else if (af == AddressFamily::ipv6 && !address.v6Addr().isUnspecified())
    local = address.v6Addr();
  else
    return 0;
  // The option has to be on before the bind to count. It lets a new attempt take a local address
  // that an earlier connection still holds in TIME_WAIT.
  if (setSocketOptionInteger(sd, SOL_SOCKET, SO_REUSEADDR, 1, true) != 0) return -1;
  // A sockaddr_in6 has room for an IPv4 address too; len tells the kernel how much of it is in
  // use.
  sockaddr_in6 a;
  socklen_t const len = TcpSm::sockAddrIs(&a, local, Port(0));  // the kernel picks the port
  return ::bind(sd, reinterpret_cast<sockaddr*>(&a), len) < 0 ? -1 : 0;
}

// Returns connect's own result. On a non-blocking socket -1 with EINPROGRESS is the normal start
// of a connect, so the caller must look at errno before calling it a failure.
int socketConnect(int sd, IpGenAddr const& address, Port port) {
  TCP_TRACE(trace, 8, "Connect: sd=" << sd << " addr=" << address << " port=" << port);
  sockaddr_in6 a;
  socklen_t const len = TcpSm::sockAddrIs(&a, address, port);
  return ::connect(sd, reinterpret_cast<sockaddr*>(&a), len);
}
}  // namespace

class TcpClientSm::KelFd : public TcpSm::FdReactor<TcpClientSm> {
 public:
  using FdReactor::FdReactor;
};

// A connect's end is the activity turning writable.
class TcpClientSm::KelFileDesc : public Kel::WritableReactor<TcpClientSm> {
 public:
  KelFileDesc(Kel::FileDescriptor* a, TcpClientSm* sm) : WritableReactor(a, sm, &TcpClientSm::handleConnect) {}
};

// The wait doubles with each retry and starts over after exponentialBackoffRetries steps. With an
// interval of 30 and 4 steps, retry counts 0 to 4 give 30, 60, 120, 240 and 30 again. Zero steps
// means a constant interval.
U32 backoffInterval(U32 retryInterval, U32 retryTimes, U32 exponentialBackoffRetries) noexcept {
  if (exponentialBackoffRetries == 0 || retryInterval == 0) return retryInterval;
  U32 const shift = retryTimes % exponentialBackoffRetries;
  // A nonzero interval shifted by 32 or more exceeds 32 bits, so the largest value is returned.
  // Smaller shifts fit in the 64-bit product below, which is capped the same way.
  if (shift >= 32) return 0xFFFFFFFFu;
  U64 const interval = U64(retryInterval) << shift;
  return interval > 0xFFFFFFFFu ? 0xFFFFFFFFu : U32(interval);
}

TcpClientSm::TcpClientSm(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
                         Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
                         Kel::Ptr<TcpClientStatus> const& tcpClientStatus)
    : TcpSmBase(timerWheel, tcpClientConfig),
      clientId_(clientId),
      tcpClientConfig_(tcpClientConfig),
      tcpClientStatus_(tcpClientStatus) {
  handleInitialized();
  fileDescIs(nullptr);  // no fd yet
}

// The attempt's socket goes with the machine; the status, the owner's, is left as it reads
// and nobody is told: an owner that let the machine go from one of its notifications would
// otherwise be called again, by a machine half gone.
TcpClientSm::~TcpClientSm() {
  // Both reactors go before the socket is disabled, so that the disabling cannot call back into
  // this object. The drop hands back the TcpFd, which is why it is kept in a local.
  Kel::Ptr<TcpFd> const attempt = TcpSm::drop(kelFd_);
  TcpSm::drop(kelFileDesc_);
  if (attempt) attempt->enabledIs(false);
  tcpClientStatus_ = nullptr;
  tcpClientConfig_ = nullptr;
}

Kel::Ptr<TcpClientSm> TcpClientSm::TcpClientSmIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
                                                 Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
                                                 Kel::Ptr<TcpClientStatus> const& tcpClientStatus) {
  KEL_ASSERT(tcpClientConfig && tcpClientStatus);
  Kel::Ptr<TcpClientSm> sm = new TcpClientSm(timerWheel, clientId, tcpClientConfig, tcpClientStatus);
  // Notifications go on once a Ptr holds the machine and its constructor has finished, and the
  // first start is armed after that.
  sm->hasNotificationActiveIs(true);
  sm->armFirstStart();
  return sm;
}

Kel::Ptr<TcpClientSm> tcpClientSmFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel, U32 clientId,
                                         Kel::Ptr<TcpClientConfig const> const& tcpClientConfig,
                                         Kel::Ptr<TcpClientStatus> const& tcpClientStatus) {
  return TcpClientSm::TcpClientSmIs(timerWheel, clientId, tcpClientConfig, tcpClientStatus);
}

Kel::TypeInfo const& TcpClientSm::fwkType() const { return tcpClientSmType; }

// The null test matters at the end of life: the destructor clears the config, and
// formatDerivedType still reads the address through here.
IpGenAddr TcpClientSm::serverIpAddr() const noexcept {
  return tcpClientConfig_ ? tcpClientConfig_->serverIpAddr() : IpGenAddr();
}

Port TcpClientSm::serverPort() const noexcept { return tcpClientConfig_ ? tcpClientConfig_->serverPort() : Port(); }

IpGenAddr TcpClientSm::clientIpAddr() const noexcept {
  return tcpClientConfig_ ? tcpClientConfig_->clientIpAddr() : IpGenAddr();
}

// The server's address decides the family of the socket; a configured client address of the other
// family is then ignored by the bind.
AddressFamily TcpClientSm::af() const { return serverIpAddr().af(); }

// --- the nested reactors ------------------------------------------------------------------

Kel::Ptr<TcpFd> TcpClientSm::fd() const noexcept { return TcpSm::notifierOf(kelFd_); }

Kel::Ptr<TcpFd> TcpClientSm::fdDel() { return TcpSm::drop(kelFd_); }

void TcpClientSm::fdIs(Kel::Ptr<TcpFd> const& fd) { TcpSm::bind(kelFd_, fd.ptr(), this); }

Kel::Ptr<Kel::FileDescriptor> TcpClientSm::fileDesc() const noexcept { return TcpSm::notifierOf(kelFileDesc_); }

Kel::Ptr<Kel::FileDescriptor> TcpClientSm::fileDescDel() { return TcpSm::drop(kelFileDesc_); }

void TcpClientSm::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) { TcpSm::bind(kelFileDesc_, fileDesc.ptr(), this); }

// The nested reactors are separate objects, so the base's switch does not reach them. They must
// follow the machine's own flag, or events would arrive while it is meant to be quiet.
void TcpClientSm::hasNotificationActiveIs(bool b) {
  TcpSmBase::hasNotificationActiveIs(b);
  TcpSm::activeIs(b, kelFd_, kelFileDesc_);
}

void TcpClientSm::kelDoZombieReactors(bool b) {
  TcpSmBase::kelDoZombieReactors(b);
  TcpSm::zombieIs(b, kelFd_, kelFileDesc_);
}

// The config is fixed at construction. The base and this class each received the same pointer, and
// replacing one would leave the two disagreeing, so both mutators throw.
Kel::Ptr<TcpConfigBase const> TcpClientSm::tcpConfigDel() {
  throw Kel::ImmutableAttrMutationException("Orvan::TcpClientSm::tcpConfig");
}

void TcpClientSm::tcpConfigIs(Kel::Ptr<TcpConfigBase const> const&) {
  throw Kel::ImmutableAttrMutationException("Orvan::TcpClientSm::tcpConfig");
}

// --- the connection -----------------------------------------------------------------------

void TcpClientSm::handleInitialized() {
  TCP_TRACE_AT(trace, 8, this, "");
  initializedIs(true);
  tcpClientStatus_->connSocketIs(TcpConnSocket());
  tcpClientStatus_->connectionStatusIs(Status::idle);
  // With no options on record, handleSocketMd5AuthOption ignores key changes until a socket has
  // had its options applied.
  lastOptionsAppliedIs(TcpSocketOptions::none);
}

void TcpClientSm::handleRetry() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  if (!initialized()) return;
  TCP_TRACE_AT(trace, 8, this, "");
  // Counted before the attempt starts, so that a failure of this attempt already waits by the new
  // count: at count 1, with backoff on, the wait is twice the base interval.
  retryTimesInc(1);
  startConnection();
}

// Common end of a failed step. It reads errno as left by that step, so a caller must make no other
// system call in between. The error is handled first because restartRetryTimer picks its delay
// from the failed status. The false result lets startConnection return it directly.
bool TcpClientSm::attemptFailed(char const* step) {
  handleClientError(step, std::strerror(errno));
  restartRetryTimer();
  return false;
}

bool TcpClientSm::startConnection() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  // An earlier attempt may still be pending, for example when its timer ran out while connecting.
  // It is released first so that one attempt at most is bound to the machine.
  if (fd()) TcpSm::fdReleased(*this, trace, 8, "Disabling fd from previous connection attempt");
  // Counted before the socket exists, so an attempt that fails at its first step is included.
  tcpClientStatus_->connectionAttemptCountInc(1);
  // Started only when idle: it bounds the whole run from its first attempt.
  if (timeout() != 0 && timeoutTimerExpireTime() > DBL_MAX) startTimeoutTimer();

  // Not adopted until its options are on: a failure before that closes it on return.
  Kel::Ptr<TcpFd> const s = TcpFd::socket(af(), networkNamespace());
  if (!s) return attemptFailed("Socket");
  if (socketBindClient(s->sd(), af(), tcpClientConfig_->clientIpAddr()) != 0) return attemptFailed("Bind");
  // Options go on before the connect, so that the TTL, the DSCP and the MD5 keys already hold for
  // the handshake packets.
  if (applySocketOptions(s->sd()) != 0) return attemptFailed("Setsockopt");
  // Adopted before it is enabled, so that KelFd is in place to hear the change.
  fdIs(s);
  s->enabledIs(true);
  fileDescIs(s->fileDesc());  // KelFd has done it, unless the machine's notifications are off
  Kel::Ptr<Kel::FileDescriptor> const a = fileDesc();
  // Only writability completes a connect; a refused socket is readable too, at every turn.
  a->notifyOnReadableIs(false);
  // Writability is asked for before the connect is issued, so its completion has a listener from
  // the start.
  a->notifyOnWritableIs(true);

  // A connect that completes at once is confirmed by the writable notification as well.
  if (socketConnect(s->sd(), tcpClientConfig_->serverIpAddr(), tcpClientConfig_->serverPort()) != 0 &&
      errno != EINPROGRESS)
    return attemptFailed("Connect");
  TCP_TRACE_AT(trace, 2, this, "Connection is in progress");
  // The status comes before the timer: connecting makes restartRetryTimer use kernelTcpTimeout,
  // where failed or idle would give a retry delay.
  tcpClientStatus_->connectionStatusIs(Status::connecting);
  restartRetryTimer();
  return true;
}

void TcpClientSm::handleConnect() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  Kel::Ptr<Kel::FileDescriptor> const a = fileDesc();
  Kel::Ptr<TcpFd> const s = fd();
  // A writable notification can find the attempt already released or its descriptor gone; it is
  // then ignored.
  if (!initialized() || !a || a->descriptor() < 0 || !s) return;
  TCP_TRACE_AT(trace, 8, this, "");
  int pending = 0;
  socklen_t len = sizeof pending;
  // Writability alone does not mean success. SO_ERROR holds the connect's result, and reading it
  // clears it: 0 is connected, anything else an errno value.
  if (::getsockopt(a->descriptor(), SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
    attemptFailed("Getsockopt");
    return;
  }
  if (pending != 0) {
    // The result came through the option value and not through errno, where attemptFailed looks. A
    // refused connect thus gives a reason such as "Connect (Connection refused)".
    errno = pending;
    attemptFailed("Connect");
    return;
  }
  // The local end is read while the fd is still bound. A result without an fd means that the
  // lookup failed, and the attempt is then dropped like any other failure.
  TcpConnSocket const connected = socketConnected(s, tcpClientConfig_->serverIpAddr(), tcpClientConfig_->serverPort());
  if (!connected.fd()) {
    attemptFailed("Getsockname");
    return;
  }
  stopRetryTimer();
  stopTimeoutTimer();
  s->enabledIs(false);
  fdIs(nullptr);  // the socket stays open: the TcpConnSocket holds it
  // The socket is published before the status turns connected, so an observer of that change finds
  // the socket and the new success count in place.
  tcpClientStatus_->connSocketIs(connected);
  tcpClientStatus_->connectionSuccessCountInc(1);
  tcpClientStatus_->connectionStatusIs(Status::connected);
}

// Records a failure and lets the current socket go, but arms no timer; that is the caller's next
// step. The reason and the error count are written before the failed status, so an observer of it
// can read both. If the status was connected, resetConnSocket takes it through idle first, and
// observers see both changes.
void TcpClientSm::handleClientError(Kel::String8 const& functionName, Kel::String8 const& errorString) {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  Kel::String8 const reason = functionName + " (" + errorString + ")";
  TCP_TRACE_AT(trace, 2, this, reason);
  tcpClientStatus_->reasonIs(reason);
  TcpSm::fdReleased(*this, trace, 4, "Disabling fd");
  tcpClientStatus_->resetConnSocket();
  tcpClientStatus_->connectionErrorCountInc(1);
  tcpClientStatus_->connectionStatusIs(Status::failed);
}

// Chooses the wait from the present status, so callers must set that first. Idle uses the plain
// interval, failed the backoff, and connecting the limit for the pending connect. Connected and
// timedout have nothing to retry and end at the assertion.
void TcpClientSm::restartRetryTimer() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  U32 interval = 0;
  switch (tcpClientStatus_->connectionStatus()) {
    case Status::idle:
      interval = tcpClientConfig_->retryInterval();
      break;
    case Status::failed:
      interval = backoffInterval(tcpClientConfig_->retryInterval(), retryTimes(),
                                 tcpClientConfig_->exponentialBackoffRetries());
      break;
    case Status::connecting:
      interval = tcpClientConfig_->kernelTcpTimeout();  // bounds the pending connect
      break;
    default:
      KEL_ASSERT_TEXT(false, "tcpClientStatus()->connectionStatus() == TcpClientStatus::ConnectionStatus::connecting_");
  }
  restartRetryTimerImpl(interval);
  // Read back after arming, so that the status shows the expiry of the new timer and not of the
  // one it replaces.
  tcpClientStatus_->retryTimerNextIs(retryTimerExpireTime());
  tcpClientStatus_->retryTimerIntervalIs(interval);
}

void TcpClientSm::stopRetryTimer() {
  TCP_TRACE_AT(trace, 8, this, "");
  stopRetryTimerImpl();
  tcpClientStatus_->retryTimerNextIs(retryTimerExpireTime());
}

// Ends the attempt or the connection and both timers, leaving the status idle. No retry is armed,
// so the machine rests until startConnection is called again.
void TcpClientSm::stopConnection() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized()) return;
  stopRetryTimer();
  stopTimeoutTimer();
  // Idle is set before the socket is emptied, so that observers of the socket do not see a
  // connected status without one.
  tcpClientStatus_->connectionStatusIs(Status::idle);
  tcpClientStatus_->connSocketIs(TcpConnSocket());
  TcpSm::fdReleased(*this, trace, 4, "Disabling fd");
  // Set once more after the releases, so that idle stands even if an observer called by the
  // earlier steps changed the status.
  tcpClientStatus_->connectionStatusIs(Status::idle);
}

void TcpClientSm::handleTimeout() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  stopConnection();
  // stopConnection has left the status idle and cancelled the retry timer. Timedout replaces idle
  // so that the owner can tell an expired run from a plain stop.
  tcpClientStatus_->connectionStatusIs(Status::timedout);
}

// Takes over a connection that was made elsewhere, after cancelling the machine's own attempt. The
// destination address is the configured server's, while the ports and the source address are the
// caller's. If the options cannot be applied, the connection is given up, a retry is armed and the
// result is false.
bool TcpClientSm::connectionConfirmed(Kel::Ptr<TcpFd> const& fd, IpGenAddr const& srcIpAddr, Port srcPort,
                                      Port dstPort) {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  KEL_ASSERT(fd);
  TCP_TRACE_AT(trace, 8, this, "");
  stopConnection();
  tcpClientStatus_->connSocketIs(TcpConnSocket(fd, srcIpAddr, srcPort, tcpClientConfig_->serverIpAddr(), dstPort));
  tcpClientStatus_->connectionStatusIs(Status::connected);
  if (applySocketOptions(fd->sd()) == 0) return true;
  handleClientError("Setsockopt", std::strerror(errno));
  tcpClientStatus_->resetConnSocket();
  restartRetryTimer();
  return false;
}

void TcpClientSm::handleSocketOptions() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  // Without a socket there is nothing to update, because the next attempt applies the options
  // itself. A failure here also drops an established connection and schedules a new one.
  int const sd = getClientSocket();
  if (sd < 0) return;
  if (applySocketOptions(sd) != 0) attemptFailed("Setsockopt");
}

void TcpClientSm::handleSocketMd5AuthOption(IpGenAddrWithMask const& addrWithMask) {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, addrWithMask);
  int const sd = getClientSocket();
  if (sd < 0 || !lastOptionsApplied().optionMd5Auth()) return;  // keys are not on this socket
  if (applySocketMd5AuthOption(sd, addrWithMask) != 0) attemptFailed("Setsockopt(MD5AUTH)");
}

// Finds the socket that option changes apply to: the published one when connected, else that of
// the pending attempt, else -1. The descriptor stays owned by its holder, so callers must not
// close it.
int TcpClientSm::getClientSocket() const {
  // A connected status whose connSocket the owner emptied answers as the other states do.
  if (tcpClientStatus_->connectionStatus() == Status::connected)
    if (Kel::Ptr<TcpFd> const& s = tcpClientStatus_->connSocket().fd()) return s->sd();
  Kel::Ptr<Kel::FileDescriptor> const a = fileDesc();
  return a && a->descriptor() >= 0 ? a->descriptor() : -1;
}

// Unlike the destructor, this resets the status, so its observers are told.
void TcpClientSm::cleanup() {
  TCP_TRACE_AT(trace, 8, this, "");
  stopConnection();
}

Kel::String8 TcpClientSm::formatDerivedType() const {
  std::ostringstream os;
  os << "<clientId=" << clientId_ << " serverIp=" << serverIpAddr() << " serverPort=" << serverPort()
     << " fd=" << fd() << " status="
     << (tcpClientStatus_ ? stringValue(tcpClientStatus_->connectionStatus()) : Kel::String8()) << " this="
     << TcpSm::thisText(this) << ">";
  return os.str();
}

}  // namespace Orvan
