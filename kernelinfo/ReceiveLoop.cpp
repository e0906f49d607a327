// The receive loop: reads the socket in bursts bounded in time, walks each datagram's messages
// and hands them to their handlers. Kept apart and small because every message of a dump
// passes here: the dispatch is inlined into the loop, and neighbour messages that are never
// mirrored are dropped before any call.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// Manager: receive loop

bool Manager::doServiceNetlinkFdOnce() {
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFdOnce()");
  return doServiceNetlinkFd(0.0);
}

bool Manager::doServiceNetlinkFdIndefinitely() {
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFdIndefinitely()");
  return doServiceNetlinkFd(Kel::infinity);
}

void Manager::handleNetlinkFdReadable() {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNetlinkFdReadable()");
  if (!netlinkFd_) {
    KNI_TRACE(9, "fd was deleted");
    return;
  }
  if (netlinkFd_->descriptor() < 0) {
    KNI_TRACE(9, "No valid fd yet");
    return;
  }
  doServiceNetlinkFd(serviceNetlinkFdMaxProcessTime);
}

bool Manager::resyncStartedSince(ResyncMark const& mark) const noexcept {
  return resyncAttempts_ != mark.attempts || readDescriptor() != mark.descriptor;
}

// A receive failure other than EAGAIN: lost events (ENOBUFS) or a broken socket, counted, and
// a resync. Thrown, it would leave the socket in the loop, perhaps ready for ever; a fresh
// socket and a dump repair whatever the failure cost.
void Manager::recvFailed(int err) {
  if (err == ENOBUFS) {
    KNI_TRACE_RING(0, "recovering from ENOBUFS");
    enobufsInc(1);
    doTriggerResync();
    return;
  }
  recvErrorsInc(1);
  KNI_TRACE(0, "recv failed, resyncing: " << std::strerror(err));
  FLIKKER(0, "recv failed, resyncing: %s", std::strerror(err));
  doTriggerResync();
}

// A datagram cut off to the buffer lost messages: start over, into a buffer that holds it.
void Manager::datagramTooLong(size_t len, size_t held) {
  KNI_TRACE(0, "Dropped a netlink datagram of " << len << " bytes, more than the receive buffer's " << held);
  FLIKKER(0, "Dropped a netlink datagram of %d bytes, more than the receive buffer's %d", U32(len), U32(held));
  recvSize_ = Orvan::NetlinkReader::recvSizeFor(len);
  doTriggerResync();
}

bool Manager::doServiceNetlinkFd(Kel::Seconds const& maxProcessTime) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "bool KernelNetworkInfo::Manager::doServiceNetlinkFd(const Seconds&)"
                   << " maxProcessTime=" << maxProcessTime);
  KEL_ASSERT_TEXT(netlinkFd_, "netlinkFd()");
  KEL_ASSERT_TEXT(netlinkFd_->descriptor() >= 0, "netlinkFd()->descriptor() >= 0");
  U32 const origDoneCount = doneCount_;
  ResyncMark const mark = resyncMark();
  bool const unlimited = !(maxProcessTime < Kel::infinity);
  double const deadline = Kel::now() + maxProcessTime;
  Orvan::NetlinkReader::RecvBuffer buf(recvSize_);
  // The deadline is tested between datagrams only: one received is handled whole.
  for (bool first = true;; first = false) {
    if (!unlimited && !(deadline > Kel::now()) && !(first && maxProcessTime == 0)) {
      serviceNetlinkFdYieldCountInc(1);
      break;
    }
    int const fd = netlinkFd_->descriptor();
    bool fromKernel = true;
    ssize_t const got = Orvan::NetlinkReader::receive(fd, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT, &fromKernel);
    if (!fromKernel) [[unlikely]] {
      KNI_TRACE_RING(0, "Dropped a netlink datagram not sent by the kernel");
      continue;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        KNI_TRACE(9, "No more data to read");
        break;
      }
      recvFailed(errno);
      return false;
    }
    ++datagrams_;
    size_t const len = size_t(got);  // the whole datagram, even when cut to the buffer
    KNI_TRACE(8, "Got " << std::min(len, buf.size()) << " bytes from netlink fd=" << fd);
    if (skipNetlinkMessageProcessing_) {
      KNI_TRACE(3, "Skipping processing of netlink message");
      continue;
    }
    if (len > buf.size()) {
      datagramTooLong(len, buf.size());
      return false;
    }
    if (!handleDatagram(buf.data(), len, mark)) return false;
  }
  if (doneCount_ == origDoneCount) return true;
  // Only the end of the dump outstanding is counted, so this advances once.
  doRunRequestDumpSm();
  return true;
}

namespace {

// Out of the loop, which keeps its message pointer in a register.
void traceMessage(nlmsghdr const* msg) {
  KNI_TRACE(9, "Netlink message:" << std::hex << " seq: " << msg->nlmsg_seq << " len: 0x" << msg->nlmsg_len
                                  << " type: 0x" << msg->nlmsg_type << " flags: 0x" << msg->nlmsg_flags);
}

}  // namespace

bool Manager::handleDatagram(char* data, size_t len, ResyncMark const& mark) {
  Orvan::NetlinkReader::MsgWalk walk(data, len);
  // Read once a datagram: the loop is the hot path of a dump.
  bool const traceEach = trace.enabled(9);
  bool const pretend = pretendInterrupted_;
  while (nlmsghdr* const msg = walk.front()) {
    if (traceEach) traceMessage(msg);
    // Counted only: the events queued meanwhile repair what an interrupted dump got wrong.
    if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) || pretend) {
      KNI_TRACE(0, "NLM_F_DUMP_INTR");
      FLIKKER(0, "received NLM_F_DUMP_INTR");
      edumpintrsInc(1);
    }
    // A message dropped unread (most of a dump of bridge entries) changed nothing.
    bool handled = true;
    if (msg->nlmsg_type >= NLMSG_MIN_TYPE) [[likely]] {
      handled = dispatchMessage(msg);
    } else if (handleControlMessage(msg)) {
      walk.pop();  // the end of the dump: what follows it is no message of it
      break;
    }
    // A resync started or triggered meanwhile owns the sockets and the stages now.
    if (handled && resyncStartedSince(mark)) {
      if (readDescriptor() < 0)
        KNI_TRACE(3, "netlink descriptor was unset");
      else
        KNI_TRACE(3, "a resync started while a message was handled");
      return false;
    }
    walk.pop();
  }
  // A copy for the trace: a walk captured by the trace would live in memory all through the loop.
  if (size_t const left = walk.left(); left != 0) {
    FLIKKER(1, "Failed to parse %d bytes of netlink message!", U32(left));
    KNI_TRACE(1, "Failed to parse " << left << " bytes of netlink message!");
  }
  return true;
}

// True for the end of the dump outstanding, which is counted.
bool Manager::handleControlMessage(nlmsghdr* msg) {
  switch (msg->nlmsg_type) {
    case NLMSG_DONE:
      KNI_TRACE(8, "NLMSG_DONE");
      if (dumpOutstanding_) {
        doneCountInc(1);
        dumpOutstanding_ = false;
        return true;
      }
      // The end of no dump of ours (none outstanding, or its end came already).
      KNI_TRACE(1, "Ignoring NLMSG_DONE while no dump is outstanding");
      return false;
    case NLMSG_ERROR: {
      KNI_TRACE(1, "NLMSG_ERROR");
      S32 code = 0;
      if (Orvan::NetlinkReader::errorCode(msg, &code)) KNI_TRACE(8, "error=" << code);
      // The dump itself was refused: no end will come, and a resync must not sweep on a part.
      if (dumpOutstanding_ && msg->nlmsg_seq == dumpSeq_) {
        KNI_TRACE(1, "NLMSG_ERROR ends the dump of sequence " << dumpSeq_);
        FLIKKER(1, "NLMSG_ERROR ends the dump of sequence %d", dumpSeq_);
        abandonDump();
      }
      return false;
    }
    case NLMSG_NOOP:
      KNI_TRACE(8, "NLMSG_NOOP");
      return false;
    default:
      handleNetlinkMessage(msg);
      return false;
  }
}

// Manager: messages. The handlers of links, addresses and neighbours read the message's
// payload themselves: the walk guarantees only a whole header and a length within the datagram.

void Manager::handleNetlinkMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  dispatchMessage(msg);
}

// handleNetlinkMessage, inlined into the receive loop.
__attribute__((always_inline)) inline bool Manager::dispatchMessage(nlmsghdr* msg) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNetlinkMessage(nlmsghdr* const&)");
  switch (msg->nlmsg_type) {
    // Neighbours outnumber every other message of a dump.
    [[likely]] case RTM_NEWNEIGH:
    case RTM_DELNEIGH:
      return neighborMessage(msg);
    case RTM_NEWLINK:
      handleNewLinkMessage(msg);
      return true;
    case RTM_DELLINK:
      handleDelLinkMessage(msg);
      return true;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      handleAddrMessage(msg);
      return true;
    default:
      KNI_TRACE(1, "Unrecognized netlink message type " << msg->nlmsg_type);
      return false;
  }
}

void Manager::handleNeighborMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  neighborMessage(msg);
}

// handleNeighborMessage, inlined into the receive loop: a message dropped at once costs no call.
__attribute__((always_inline)) inline bool Manager::neighborMessage(nlmsghdr* msg) {
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNeighborMessage(nlmsghdr* const&)");
  ndmsg const* const nd = fixedHeader<ndmsg>(msg, "a neighbor");
  if (!nd) return false;
  // Bridge forwarding entries are never mirrored and come by the thousand: no record for them.
  if (nd->ndm_family == AF_BRIDGE) [[likely]] {
    KNI_TRACE(8, "Skipping Neighbor message of family: " << unsigned(AF_BRIDGE));
    return false;
  }
  neighborMessageByFamily(msg, nd);
  return true;
}

}  // namespace KernelNetworkInfo
