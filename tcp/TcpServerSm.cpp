#include <Orvan/TcpServerSm.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>

#include "TcpSmSupport.h"
#include "TcpTrace.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <sstream>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("TcpClientServer");
Kel::TypeInfo const tcpServerSmType("Orvan::TcpServerSm", nullptr,
                                    {{"tcpServerConfig", TcpServerSm::tcpServerConfigId},
                                     {"tcpServerStatus", TcpServerSm::tcpServerStatusId},
                                     {"listenIpAddr", TcpServerSm::listenIpAddrId},
                                     {"listenPort", TcpServerSm::listenPortId},
                                     {"fd", TcpServerSm::fdId},
                                     {"fileDesc", TcpServerSm::fileDescId},
                                     {"restartOnAcceptError", TcpServerSm::restartOnAcceptErrorId},
                                     {"backlog", TcpServerSm::backlogId},
                                     {"v6Only", TcpServerSm::v6OnlyId},
                                     {"handleAccept", TcpServerSm::handleAcceptId},
                                     {"startListener", TcpServerSm::startListenerId},
                                     {"stopListener", TcpServerSm::stopListenerId},
                                     {"restartListener", TcpServerSm::restartListenerId},
                                     {"stopRetryTimer", TcpServerSm::stopRetryTimerId},
                                     {"restartRetryTimer", TcpServerSm::restartRetryTimerId},
                                     {"handleServerError", TcpServerSm::handleServerErrorId},
                                     {"cleanup", TcpServerSm::cleanupId}});

int socketBind(int sd, IpGenAddr const& address, Port port) {
  TCP_TRACE(trace, 8, "Bind: sd=" << sd << " addr=" << address << " port=" << port);
  sockaddr_in6 a;
  socklen_t const len = TcpSm::sockAddrIs(&a, address, port);
  return ::bind(sd, reinterpret_cast<sockaddr*>(&a), len);
}

// Accept errors that belong to one connection, not to the listener: the connection went
// before it was taken, or Linux passes on a network error of the new connection (accept(2)).
bool connectionOnly(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// The listener is sound but the process or the system is short of what a connection needs:
// the clients wait in the kernel's backlog until there is room again.
bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
}  // namespace

class TcpServerSm::KelFd : public TcpSm::FdReactor<TcpServerSm> {
 public:
  using FdReactor::FdReactor;
};

// A connection waiting on the listener is the activity turning readable.
class TcpServerSm::KelFileDesc : public Kel::ReadableReactor<TcpServerSm> {
 public:
  KelFileDesc(Kel::FileDescriptor* a, TcpServerSm* sm) : ReadableReactor(a, sm, &TcpServerSm::handleAccept) {}
};

// Holds the status; reacts to nothing.
class TcpServerSm::KelTcpServerStatus : public TcpServerStatus::Notifiee {
 public:
  KelTcpServerStatus(TcpServerStatus* status, TcpServerSm*) : Notifiee(status) {}
  void ownerIs(TcpServerSm*) noexcept {}  // keeps no back pointer
};

TcpConnSocket socketAccepted(Kel::Ptr<TcpFd> const& fd, AddressFamily af) {
  TCP_TRACE(trace, 8, "Accepted: fd=" << fd << " af=" << af);
  IpGenAddr peer, local;
  Port peerPort, localPort;
  if (!TcpSm::socketEnd(fd->sd(), af, true, &peer, &peerPort) ||
      !TcpSm::socketEnd(fd->sd(), af, false, &local, &localPort))
    return TcpConnSocket();
  return TcpConnSocket(fd, peer, peerPort, local, localPort);
}

TcpServerSm::TcpServerSm(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                         Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
                         Kel::Ptr<TcpServerStatus> const& tcpServerStatus)
    : TcpSmBase(timerWheel, tcpServerConfig), tcpServerConfig_(tcpServerConfig) {
  tcpServerStatusIs(tcpServerStatus);
  handleInitialized();
  fileDescIs(nullptr);  // no fd yet
}

// The listener goes with the machine; the status, the owner's, keeps what it holds and
// nobody is told: an owner that let the machine go from one of its notifications would
// otherwise be called again, by a machine half gone.
TcpServerSm::~TcpServerSm() {
  Kel::Ptr<TcpFd> const listener = TcpSm::drop(kelFd_);
  TcpSm::drop(kelFileDesc_);
  TcpSm::drop(kelTcpServerStatus_);
  if (listener) listener->enabledIs(false);
  tcpServerConfig_ = nullptr;
}

Kel::Ptr<TcpServerSm> TcpServerSm::TcpServerSmIs(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                                 Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
                                                 Kel::Ptr<TcpServerStatus> const& tcpServerStatus) {
  KEL_ASSERT(tcpServerConfig && tcpServerStatus);
  Kel::Ptr<TcpServerSm> sm = new TcpServerSm(timerWheel, tcpServerConfig, tcpServerStatus);
  sm->hasNotificationActiveIs(true);
  sm->armFirstStart();
  return sm;
}

Kel::Ptr<TcpServerSm> tcpServerSmFactory(Kel::Ptr<Ost::TimerWheel> const& timerWheel,
                                         Kel::Ptr<TcpServerConfig const> const& tcpServerConfig,
                                         Kel::Ptr<TcpServerStatus> const& tcpServerStatus) {
  return TcpServerSm::TcpServerSmIs(timerWheel, tcpServerConfig, tcpServerStatus);
}

Kel::TypeInfo const& TcpServerSm::fwkType() const { return tcpServerSmType; }

IpGenAddr TcpServerSm::listenIpAddr() const noexcept {
  return tcpServerConfig_ ? tcpServerConfig_->listenIpAddr() : IpGenAddr();
}

Port TcpServerSm::listenPort() const noexcept { return tcpServerConfig_ ? tcpServerConfig_->listenPort() : Port(); }

AddressFamily TcpServerSm::af() const { return listenIpAddr().af(); }

TcpServerStatus& TcpServerSm::status() const {
  TcpServerStatus* s = tcpServerStatus().ptr();
  KEL_ASSERT(s != nullptr);
  return *s;
}

// --- the nested reactors ------------------------------------------------------------------

Kel::Ptr<TcpServerStatus> TcpServerSm::tcpServerStatus() const noexcept {
  return TcpSm::notifierOf(kelTcpServerStatus_);
}

Kel::Ptr<TcpServerStatus> TcpServerSm::tcpServerStatusDel() { return TcpSm::drop(kelTcpServerStatus_); }

void TcpServerSm::tcpServerStatusIs(Kel::Ptr<TcpServerStatus> const& status) {
  TcpSm::bind(kelTcpServerStatus_, status.ptr(), this);
}

Kel::Ptr<TcpFd> TcpServerSm::fd() const noexcept { return TcpSm::notifierOf(kelFd_); }

Kel::Ptr<TcpFd> TcpServerSm::fdDel() { return TcpSm::drop(kelFd_); }

void TcpServerSm::fdIs(Kel::Ptr<TcpFd> const& fd) { TcpSm::bind(kelFd_, fd.ptr(), this); }

Kel::Ptr<Kel::FileDescriptor> TcpServerSm::fileDesc() const noexcept { return TcpSm::notifierOf(kelFileDesc_); }

Kel::Ptr<Kel::FileDescriptor> TcpServerSm::fileDescDel() { return TcpSm::drop(kelFileDesc_); }

void TcpServerSm::fileDescIs(Kel::Ptr<Kel::FileDescriptor> const& fileDesc) { TcpSm::bind(kelFileDesc_, fileDesc.ptr(), this); }

void TcpServerSm::hasNotificationActiveIs(bool b) {
  TcpSmBase::hasNotificationActiveIs(b);
  TcpSm::activeIs(b, kelTcpServerStatus_, kelFd_, kelFileDesc_);
}

void TcpServerSm::kelDoZombieReactors(bool b) {
  TcpSmBase::kelDoZombieReactors(b);
  TcpSm::zombieIs(b, kelTcpServerStatus_, kelFd_, kelFileDesc_);
}

Kel::Ptr<TcpConfigBase const> TcpServerSm::tcpConfigDel() {
  throw Kel::ImmutableAttrMutationException("Orvan::TcpServerSm::tcpConfig");
}

void TcpServerSm::tcpConfigIs(Kel::Ptr<TcpConfigBase const> const&) {
  throw Kel::ImmutableAttrMutationException("Orvan::TcpServerSm::tcpConfig");
}

// --- listening ----------------------------------------------------------------------------

void TcpServerSm::handleInitialized() {
  TCP_TRACE_AT(trace, 8, this, "");
  initializedIs(true);
  status().listeningIs(false);
  status().reasonIs("Not started");
}

void TcpServerSm::handleRetry() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  if (!initialized()) return;
  TCP_TRACE_AT(trace, 8, this, "");
  retryTimesInc(1);
  startListener();
}

bool TcpServerSm::startFailed(char const* step) {
  handleServerError(step, std::strerror(errno));
  restartRetryTimer();
  return false;
}

bool TcpServerSm::startListener() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  TcpServerStatus& s = status();
  if (!initialized() || tcpServerConfig_->listenPort().value() == 0) {
    s.reasonIs("Listening port is 0");
    return false;
  }
  if (s.listening()) {
    TCP_TRACE_AT(trace, 8, this, "Already listening");
    if (Kel::Ptr<Kel::FileDescriptor> const a = fileDesc()) a->notifyOnReadableIs(true);  // a back-off ends
    s.reasonIs("Listening");
    return true;
  }
  s.serverStartTimesInc(1);
  // Started only when idle: it bounds the whole run, listening included.
  if (timeout() != 0 && timeoutTimerExpireTime() > DBL_MAX) startTimeoutTimer();

  // Not adopted until it is bound: a failure before that closes it on return.
  Kel::Ptr<TcpFd> const listener = TcpFd::socket(af(), networkNamespace());
  if (!listener) return startFailed("Socket");
  int const sd = listener->sd();
  if (setSocketOptionInteger(sd, SOL_SOCKET, SO_REUSEADDR, 1, true) != 0) return startFailed("Setsockopt(REUSE)");
  if (applySocketOptions(sd) != 0) return startFailed("Setsockopt");
  if (af() == AddressFamily::ipv6 && setSocketOptionInteger(sd, IPPROTO_IPV6, IPV6_V6ONLY, v6Only_ ? 1 : 0, true) != 0)
    return startFailed("Setsockopt(V6OONLY)");
  if (socketBind(sd, tcpServerConfig_->listenIpAddr(), tcpServerConfig_->listenPort()) < 0) return startFailed("Bind");
  fdIs(listener);
  listener->enabledIs(true);
  fileDescIs(listener->fileDesc());  // KelFd has done it, unless the machine's notifications are off
  fileDesc()->notifyOnReadableIs(true);
  TCP_TRACE_AT(trace, 4, this, "Listening");
  if (::listen(sd, backlog_) != 0) return startFailed("Listen");
  s.listeningIs(true);
  s.reasonIs("Listening");
  return true;
}

// One connection failed, not the listener: it goes alone, and the listener, the status and
// the queue stay as they were.
void TcpServerSm::connectionFailed(char const* step, int err) {
  TCP_TRACE_AT(trace, 2, this, step << " (" << std::strerror(err) << ")");
}

void TcpServerSm::handleAccept() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  if (!initialized() || !status().listening() || !fileDesc() || !fd()) return;
  TCP_TRACE_AT(trace, 8, this, "");
  Kel::Ptr<TcpFd> const accepted = TcpFd::socketAccept(fd(), af(), networkNamespace());
  if (!accepted) {
    int const err = errno;
    if (connectionOnly(err)) return connectionFailed("Accept", err);
    if (resourceShortage(err)) return doAcceptBackoff(err);
    handleServerError("Accept", std::strerror(err));
    if (restartOnAcceptError_) restartListener();
    return;
  }
  TcpConnSocket const connection = socketAccepted(accepted, af());
  if (!connection.fd()) return connectionFailed("Accept", errno);  // reset before it was taken
  TCP_TRACE_AT(trace, 4, this, "Accepted from " << connection.srcIpAddr());
  if (applySocketOptions(accepted->sd()) != 0) return connectionFailed("Setsockopt", errno);
  status().connSocketEnq(connection);
  status().connSocketCountInc(1);
}

// Restarting would close the listener and refuse the clients of its backlog, and the queue
// would go with it; reading on would wake the loop at once with the same error for as long
// as the shortage lasts. So reading stops, and the retry, finding the machine listening,
// resumes it.
void TcpServerSm::doAcceptBackoff(int err) {
  U32 const wait = std::max<U32>(tcpServerConfig_->retryInterval(), 1);
  ++acceptResourceErrors_;
  fileDesc()->notifyOnReadableIs(false);
  restartRetryTimerImpl(wait);
  Kel::String8 const reason = Kel::String8("Accept (") + std::strerror(err) + ")";
  TCP_TRACE_AT(trace, 2, this, reason << ": accepting again in " << wait << " s");
  status().reasonIs(reason);
}

void TcpServerSm::stopListener() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  if (!initialized()) return;
  TCP_TRACE_AT(trace, 8, this, "");
  stopRetryTimer();
  stopTimeoutTimer();
  // Also the destructor's way: an owner may have taken the status away before.
  if (Kel::Ptr<TcpServerStatus> const s = tcpServerStatus()) {
    s->listeningIs(false);
    s->connSocketDelAll();
  }
  TcpSm::fdReleased(*this, trace, 4, "Disabling fd");
}

bool TcpServerSm::restartListener() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  if (!initialized()) return false;
  stopListener();
  return startListener();
}

void TcpServerSm::handleServerError(Kel::String8 const& functionName, Kel::String8 const& errorString) {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  Kel::String8 const reason = functionName + " (" + errorString + ")";
  TCP_TRACE_AT(trace, 2, this, reason);
  status().reasonIs(reason);
  // Or the retry's start would find it listening and never listen again.
  if (TcpSm::fdReleased(*this, trace, 4, "Disabling fd")) status().listeningIs(false);
}

void TcpServerSm::handleTimeout() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  stopListener();
  status().serverTimedOutTimesInc(1);
}

void TcpServerSm::cleanup() {
  TCP_TRACE_AT(trace, 8, this, "");
  stopListener();
}

void TcpServerSm::handleSocketOptions() {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, "");
  Kel::Ptr<Kel::FileDescriptor> const a = fileDesc();
  if (!a || a->descriptor() < 0) return;
  // Only the listener: accepted sockets keep the options they got when they were taken.
  if (applySocketOptions(a->descriptor()) != 0) startFailed("Setsockopt");
}

void TcpServerSm::handleSocketMd5AuthOption(IpGenAddrWithMask const& prefix) {
  Kel::Keep const keep(this);  // the status's observers may let the machine go
  TCP_TRACE_AT(trace, 8, this, prefix);
  Kel::Ptr<Kel::FileDescriptor> const a = fileDesc();
  if (!a || a->descriptor() < 0 || !lastOptionsApplied().optionMd5Auth()) return;
  if (applySocketMd5AuthOption(a->descriptor(), prefix) != 0) startFailed("Setsockopt(MD5AUTH)");
}

void TcpServerSm::restartRetryTimer() { restartRetryTimerImpl(tcpServerConfig_ ? tcpServerConfig_->retryInterval() : 0); }

void TcpServerSm::stopRetryTimer() { stopRetryTimerImpl(); }

Kel::String8 TcpServerSm::formatDerivedType() const {
  std::ostringstream os;
  os << "<listenIp=" << listenIpAddr() << " listenPort=" << listenPort() << " fd=" << fd()
     << " this=" << TcpSm::thisText(this) << ">";
  return os.str();
}

}  // namespace Orvan
