#include <Orvan/RawTxPam.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/DeferClose.h>
#include <Orvan/NetnsUtils.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("RawTxPam");
Kel::TypeInfo const rawTxPamType("Orvan::RawTxPam", &Pam::typeInfo(),
                                 {{"txPkt", Pam::txPktId},
                                  {"doGetRxPkt", Pam::doGetRxPktId},
                                  {"enabled", RawTxPam::enabledId},
                                  {"ethProtocol", RawTxPam::ethProtocolId},
                                  {"sockPrio", RawTxPam::sockPrioId},
                                  {"nonBlocking", RawTxPam::nonBlockingId},
                                  {"txIfIndex", RawTxPam::txIfIndexId},
                                  {"netNs", RawTxPam::netNsId},
                                  {"sendPkt", RawTxPam::sendPktId},
                                  {"fileDesc", RawTxPam::fileDescId},
                                  {"fdSm", RawTxPam::fdSmId},
                                  {"handleDelete", RawTxPam::handleDeleteId}});


// Set-up failures close the socket and carry only the errno: the trace line names the step.
[[noreturn]] void failOpen(int fd, int err) {
  ::close(fd);
  throw Kel::ErrnoException(err, Kel::String8());
}

bool setIntOption(int fd, int option, int value) {
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}
}  // namespace

Kel::TypeInfo const& RawTxPam::typeInfo() { return rawTxPamType; }
Kel::TypeInfo const& RawTxPam::fwkType() const { return rawTxPamType; }

Kel::Ptr<RawTxPam> rawTxPamFactory(Kel::Name const& name) { return new RawTxPam(name); }

RawTxPam::RawTxPam(Kel::Name const& name) : Pam(name), netNs_(NamespaceName::defaultNamespace()) {}

// Closes as enabledIs(false) does, telling nobody: the module is half gone already.
RawTxPam::~RawTxPam() { doCloseSocket(false); }

void RawTxPam::handleDelete() { enabledIs(false); }

void RawTxPam::enabledIs(bool enabled) {
  if (enabled == enabled_) return;
  // The socket's first reports and the activity's removal reach reactors that may drop or
  // disable the module.
  Kel::Keep const keep(this);
  if (enabled)
    doOpenSocket();
  else
    doCloseSocket(true);
}

void RawTxPam::doOpenSocket() {
  KEL_ASSERT_TEXT(!fileDesc(), "fileDesc() == 0");
  int const fd = socketAt(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, socketProtocol, netNs_.cStr());
  if (fd < 0) {
    int const e = errno;
    KTRACE(trace, 0, "<unknown>", "RawTxPam::enabled failed to create socket, errno: " << e);
    throw Kel::ErrnoException(e, Kel::String8());
  }
  KTRACE(trace, 1, "<unknown>", "Opened filedesc " << fd << " for " << name());
  if (!setIntOption(fd, SO_BROADCAST, 1)) {
    int const e = errno;
    KTRACE(trace, 6, "<unknown>", "RawTxPam::enabled failed to set broadcast flag, errno: " << e);
    failOpen(fd, e);
  }
  if (!setIntOption(fd, SO_RCVBUF, 0)) {
    int const e = errno;
    KTRACE(trace, 6, "<unknown>", "RawTxPam::enabled failed to set RCVBUF size, errno: " << e);
    failOpen(fd, e);
  }
  if (sockPrio_ != 0 && !setIntOption(fd, SO_PRIORITY, int(sockPrio_))) {
    int const e = errno;
    KTRACE(trace, 0, "<unknown>",
           "RawTxPam::enabled failed to set PRIORITY, errno: " << e << " priority: " << sockPrio_);
    failOpen(fd, e);
  }
  // Enabled before anyone hears of the socket: a reactor's disable at the activity's
  // notification or at the machine's first reports then closes it, and the send a report
  // prompts reaches it.
  enabled_ = true;
  Kel::Ptr<Kel::FileDescriptor> activity;
  try {
    // Nothing is ever read, and a socket in the loop's epoll set costs each frame sent a
    // wake-up callback in the kernel: switched off before the descriptor is watched, so that
    // it never enters the set (switched off later, it would stay there until the loop's next
    // wait). Only writable notification, when asked for, is watched.
    activity = fd_.attach(fd, name(), {true, false}, PamFd::closeNow);
  } catch (...) {
    enabled_ = false;
    throw;
  }
  if (activity) fd_.start(activity);
}

void RawTxPam::doCloseSocket(bool tell) {
  enabled_ = false;
  if (fd_.fileDesc()) KTRACE(trace, 1, "<unknown>", "Closing filedesc " << fd_.descriptor() << " for " << name());
  if (tell) {
    fd_.release(deferClose);
    return;
  }
  if (int const fd = fd_.releaseSilently(); fd >= 0) deferClose(fd);
}

void RawTxPam::ethProtocolIs(U16 protocol) {
  attrNotifyIs(ethProtocol_, protocol, ethProtocolId, &NotifieeConst::onEthProtocol);
}

void RawTxPam::sockPrioIs(U32 prio) {
  if (prio > sockPrioMax) throw Kel::RangeException("RawTxPam::sockPrio < 0 or > 15 not allowed");
  attrNotifyIs(sockPrio_, prio, sockPrioId, &NotifieeConst::onSockPrio);
}

void RawTxPam::nonBlockingIs(bool nonBlocking) {
  attrNotifyIs(nonBlocking_, nonBlocking, nonBlockingId, &NotifieeConst::onNonBlocking);
}

void RawTxPam::txIfIndexIs(U32 ifIndex) { attrNotifyIs(txIfIndex_, ifIndex, txIfIndexId, &NotifieeConst::onTxIfIndex); }

void RawTxPam::netNsIs(NamespaceName const& ns) { attrNotifyIs(netNs_, ns, netNsId, &NotifieeConst::onNetNs); }

Kel::Ptr<Kel::FileDescriptor> RawTxPam::fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
Kel::Ptr<Kel::FileDescriptor> RawTxPam::fileDescDel() { return fd_.fileDescDel(); }
Kel::Ptr<Kel::FileDescriptor> RawTxPam::fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }

void RawTxPam::fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmVersionIs(sm); }

void RawTxPam::doGetRxPkt() {}

void RawTxPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  // The failure counters' observers may drop the module.
  Kel::Keep const keep(this);
  sendPkt(pkt, txIfIndex_);
  txIfIndexIs(0);
}

bool RawTxPam::sendPkt(Kel::Ptr<Pkt> const& pkt, U32 ifIndex) {
  if (!enabled()) return false;
  // A caller forwarding rxPkt() unchecked: refused and counted like any unsendable frame.
  if (!pkt) {
    KTRACE(trace, 2, "<unknown>", "virtual bool Orvan::RawTxPam::sendPkt(const Ptr&, U32) null pkt");
    txErrorsInc(1);
    return false;
  }
  KEL_ASSERT(pkt->bytes() != 0);
  if (ifIndex == 0) {
    KTRACE(trace, 2, "<unknown>", "virtual bool Orvan::RawTxPam::sendPkt(const Ptr&, U32) invalid ifindex " << ifIndex);
    txErrorsInc(1);
    return false;
  }
  KTRACE(trace, 6, "<unknown>", "Sending pkt of size " << pkt->bytes() << " via ifindex " << ifIndex);
  if (doSendMsg(*pkt, ifIndex) < 0) {
    int const e = errno;
    traceSendFailure(trace, e);
    if (e == EAGAIN)
      txDropsInc(1);
    else
      txErrorsInc(1);
    return false;
  }
  return true;
}

ssize_t RawTxPam::doSendMsg(Pkt const& pkt, U32 ifIndex) const noexcept {
  Kel::Ptr<Kel::FileDescriptor> const activity = fd_.fileDesc();
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ethProtocol_);
  to.sll_ifindex = int(ifIndex);
  to.sll_pkttype = PACKET_OUTGOING;
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = const_cast<iovec*>(pkt.ioVec());
  msg.msg_iovlen = pkt.numIovecs();
  return ::sendmsg(activity ? activity->descriptor() : -1, &msg, nonBlocking_ ? MSG_DONTWAIT : 0);
}

void RawTxPam::traceSendFailure(Kel::TraceHandle const& handle, int err) {
  KTRACE(handle, 2, "<unknown>", "sendmsg failed with " << err << " (" << std::strerror(err) << ") ");
}

}  // namespace Orvan
