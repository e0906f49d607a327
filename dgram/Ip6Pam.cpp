/*
 * Sends and receives IPv6 datagrams, with their addresses, interface and hop limit, over a raw
 * socket or, in test mode, over two in-memory queues. A received datagram goes from recvmsg
 * through a check of its control messages into an Ip6PktInfo; a sent one is flattened to one
 * buffer and leaves with its source and interface in a control message. The mode given at
 * construction picks the path, and a socket exists only after doCreateSocket. Setters notify
 * observers, which may change or drop the module in the middle of a call, so longer methods hold a
 * Keep and check the state again after notifying.
 */
#include <Orvan/Ip6Pam.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/NetnsUtils.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("Ip6Pam");
char const* const traceName = "<unknown>";

Kel::TypeInfo const ip6PamType("Orvan::Ip6Pam", &Pam::typeInfo(),
                               {{"mode", Ip6Pam::modeId},
                                {"netNs", Ip6Pam::netNsId},
                                {"txPkts", Ip6Pam::txPktsId},
                                {"maxRxPktData", Ip6Pam::maxRxPktDataId},
                                {"rxPkts", Ip6Pam::rxPktsId},
                                {"numRecvMsgErrors", Ip6Pam::numRecvMsgErrorsId},
                                {"numCmsgDataErrors", Ip6Pam::numCmsgDataErrorsId},
                                {"doSetOnLinkFilter", Ip6Pam::doSetOnLinkFilterId},
                                {"doSendPktInfo", Ip6Pam::doSendPktInfoId},
                                {"doRecvPktInfo", Ip6Pam::doRecvPktInfoId},
                                {"doSendTestPktInfo", Ip6Pam::doSendTestPktInfoId},
                                {"doRecvTestPktInfo", Ip6Pam::doRecvTestPktInfoId},
                                {"doTestRxPeekPktInfo", Ip6Pam::doTestRxPeekPktInfoId},
                                {"doSendBuffer", Ip6Pam::doSendBufferId},
                                {"doJoinMcastGroup", Ip6Pam::doJoinMcastGroupId},
                                {"doLeaveMcastGroup", Ip6Pam::doLeaveMcastGroupId},
                                {"socket", Ip6Pam::socketId},
                                {"queueCol", Ip6Pam::queueColId},
                                {"doDequeueTestPktInfo", Ip6Pam::doDequeueTestPktInfoId},
                                {"doCreateSocket", Ip6Pam::doCreateSocketId},
                                {"doDelSocket", Ip6Pam::doDelSocketId},
                                {"fileDesc", Ip6Pam::fileDescId},
                                {"fdSm", Ip6Pam::fdSmId},
                                {"proto", Ip6Pam::protoId},
                                {"initialized", Ip6Pam::initializedId},
                                {"handleInitialized", Ip6Pam::handleInitializedId},
                                {"handleDeletion", Ip6Pam::handleDeletionId}});


// The receive control buffer holds exactly the two messages asked for, the send buffer the
// one IPV6_PKTINFO; aligned for their headers, sized by the kernel's own macros.
constexpr size_t rxControlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));
// On 64-bit Linux a cmsghdr takes 16 bytes, in6_pktinfo 20 and an int 4. With padding to 8 that
// makes 40 + 24 = 64 bytes.
union RxControlBuffer {
  cmsghdr header;
  unsigned char bytes[rxControlBytes];
};
// Room for the 20 bytes of in6_pktinfo behind their header: 40 bytes on 64-bit Linux, padding
// included.
union TxControlBuffer {
  cmsghdr header;
  unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};

char const* const recvSig = "Orvan::Ip6PktInfo::Ptr Orvan::Ip6Pam::doRecvPktInfo(U32)";
char const* const discardText = " discarding an empty or invalid ";

void* fdSmAddress(Kel::Ptr<PamFdSm> const& sm) { return sm.ptr(); }
}  // namespace

Kel::TypeInfo const& Ip6Pam::typeInfo() { return ip6PamType; }
Kel::TypeInfo const& Ip6Pam::fwkType() const { return ip6PamType; }

Ip6PktInfo::Ptr ip6PktInfoFactory() { return Ip6PktInfo::Ip6PktInfoIs(); }

Kel::Ptr<Ip6Pam> ip6PamFactory(Kel::Name const& name, Ip6Pam::Mode mode, NamespaceName const& netNs) {
  return new Ip6Pam(name, mode, netNs);
}

Ip6Pam::Ip6Pam(Kel::Name const& name, Mode mode, NamespaceName const& netNs)
    : Pam(name), mode_(mode), netNs_(netNs) {
  handleInitialized();
}

// Closes the descriptor directly instead of calling doDelSocket, which takes a Keep on the module
// and notifies observers; neither fits an object already being destroyed.
Ip6Pam::~Ip6Pam() {
  queueCol_.delAll();
  // The activity watches socket, closed here.
  fd_.releaseSilently();
  if (socket_ >= 0) ::close(socket_);
}

// --- Setters ---------------------------------------------------------------------------------

U64 Ip6Pam::txPktsInc(U64 const& n) { return counterInc(txPkts_, n, txPktsId, &NotifieeConst::onTxPkts); }
void Ip6Pam::txPktsIs(U64 const& v) { attrNotifyIs(txPkts_, v, txPktsId, &NotifieeConst::onTxPkts); }
// Takes effect with the next datagram: recvFromSocket copies the value once, before it sizes the
// packet. Longer datagrams are dropped, not shortened.
void Ip6Pam::maxRxPktDataIs(U32 v) { attrNotifyIs(maxRxPktData_, v, maxRxPktDataId, &NotifieeConst::onMaxRxPktData); }
U64 Ip6Pam::rxPktsInc(U64 const& n) { return counterInc(rxPkts_, n, rxPktsId, &NotifieeConst::onRxPkts); }
void Ip6Pam::rxPktsIs(U64 const& v) { attrNotifyIs(rxPkts_, v, rxPktsId, &NotifieeConst::onRxPkts); }
U32 Ip6Pam::numRecvMsgErrorsInc(U32 n) {
  return counterInc(numRecvMsgErrors_, n, numRecvMsgErrorsId, &NotifieeConst::onNumRecvMsgErrors);
}
void Ip6Pam::numRecvMsgErrorsIs(U32 v) {
  attrNotifyIs(numRecvMsgErrors_, v, numRecvMsgErrorsId, &NotifieeConst::onNumRecvMsgErrors);
}
U32 Ip6Pam::numCmsgDataErrorsInc(U32 n) {
  return counterInc(numCmsgDataErrors_, n, numCmsgDataErrorsId, &NotifieeConst::onNumCmsgDataErrors);
}
void Ip6Pam::numCmsgDataErrorsIs(U32 v) {
  attrNotifyIs(numCmsgDataErrors_, v, numCmsgDataErrorsId, &NotifieeConst::onNumCmsgDataErrors);
}
// Only records the number and notifies. Opening and closing stay with the caller, so a descriptor
// replaced here has to be closed elsewhere.
void Ip6Pam::socketIs(S32 fd) { attrNotifyIs(socket_, fd, socketId, &NotifieeConst::onSocket); }
void Ip6Pam::protoIs(U32 v) { attrNotifyIs(proto_, v, protoId, &NotifieeConst::onProto); }
void Ip6Pam::initializedIs(bool v) { attrNotifyIs(initialized_, v, initializedId, &NotifieeConst::onInitialized); }
void Ip6Pam::fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmVersionIs(sm); }

Ip6Pam::PktQueue::Ptr Ip6Pam::queueColDel(TestBuff key) { return queueCol_.del(key); }
Ip6Pam::PktQueue::Ptr Ip6Pam::queueColDel(QueueCol::Iterator const& it) { return queueCol_.del(it); }
void Ip6Pam::queueColNotify(TestBuff key) { notify(queueColId, &NotifieeConst::onQueueCol, key); }
// Returns the queue under the key, making it if needed. An existing queue keeps its packets, and
// the version still advances although nothing was added.
Ip6Pam::PktQueue::Ptr Ip6Pam::queueColIs(TestBuff key) {
  if (PktQueue::Ptr const q = queueCol_.get(key)) {
    versionInc();
    return q;
  }
  PktQueue::Ptr const q = new PktQueue(key);
  queueCol_.is(key, q);
  return q;
}

Kel::Ptr<Kel::FileDescriptor> Ip6Pam::fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
Kel::Ptr<Kel::FileDescriptor> Ip6Pam::fileDescDel() { return fd_.fileDescDel(); }
Kel::Ptr<Kel::FileDescriptor> Ip6Pam::fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }

// --- Lifecycle -------------------------------------------------------------------------------

void Ip6Pam::handleInitialized() {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6Pam::handleInitialized() mode is: " << mode_);
  // doRecvPktInfo and doTestRxPeekPktInfo assert that these queues exist, so they are made before
  // the module can be used. No mode opens a socket here.
  if (mode_ == modeTest) {
    queueColIs(testBuffTx);
    queueColIs(testBuffRx);
  }
  // No reactor can be registered yet.
  initialized_ = true;
}

// The teardown that observers get to see, unlike the destructor: the socket goes through
// doDelSocket and the test queues through queueColDel.
void Ip6Pam::handleDeletion() {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6Pam::handleDeletion()");
  doDelSocket();
  if (mode_ == modeTest) {
    for (QueueCol::Iterator it = queueCol_.begin(); it.valid(); ++it) queueColDel(it);
  }
}

void Ip6Pam::doCreateSocket(U32 proto) {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6Pam::doCreateSocket(U32)");
  // One socket per module: a second call changes nothing, even with another protocol number.
  // doDelSocket has to come first.
  if (socket_ != -1) {
    KTRACE(trace, 3, traceName, " Socket already created.");
    return;
  }
  // Close-on-exec: a child must not keep the socket, or the groups it joined, after its close.
  int const fd = socketAt(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, int(proto), netNs_.cStr());
  // Nothing has been stored yet, so there is nothing to undo.
  if (fd < 0) throw Kel::ErrnoException(errno, "creating raw socket for icmpv6 socket");
  // The descriptor is not in socket_ yet, so neither the destructor nor doDelSocket would close
  // it; a failing option has to do so here. errno is saved first because close may overwrite it.
  auto option = [fd](int opt, char const* call) {
    int const on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, opt, &on, sizeof on) == 0) return;
    int const e = errno;
    ::close(fd);
    throw Kel::ErrnoException(e, call);
  };
  // These two make the kernel attach the messages that doReadRxControl parses. Without
  // IPV6_RECVPKTINFO each datagram would be discarded for lack of a destination and interface.
  option(IPV6_RECVPKTINFO, "setsockopt(IPV6_RECVPKTINFO) for ipv6 socket");
  option(IPV6_RECVHOPLIMIT, "setsockopt(IPV6_RECVHOPLIMIT) for ipv6 socket");

  // Each step's observers may drop the module or delete the socket again: it stops there.
  Kel::Keep const keep(this);
  // A reactor that deleted the socket and made a new one may have got the same number: an
  // activity is then in place already.
  socketIs(fd);
  if (socket_ != fd || fileDesc()) return;
  // doSendBuffer later puts this number in the port field of the destination address.
  protoIs(proto);
  if (socket_ != fd || fileDesc()) return;
  // The callback closes the descriptor and resets socket_, so that the attribute does not go on
  // naming a closed number.
  Kel::Ptr<Kel::FileDescriptor> const activity = fd_.attach(fd, name(), {}, [this](int d) {
    ::close(d);
    socketIs(-1);
  });
  if (!activity || !fd_.start(activity)) return;
  KTRACE(trace, 3, traceName, " sock: " << fd << " fileDesc: " << activity->name() << " fdSm: " << fdSmAddress(fdSm()));
}

// Sets the hop limit of outgoing packets and filters nothing that arrives. Each router lowers the
// limit by one, so a receiver that sees 255 knows the packet came from its own link. Needs an open
// socket: with socket_ at -1 the first setsockopt fails and this throws.
void Ip6Pam::doSetOnLinkFilter() {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6Pam::doSetOnLinkFilter()");
  int const hops = 255;
  if (::setsockopt(socket_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0)
    throw Kel::ErrnoException(errno, "setsockopt(IPV6_UNICAST_HOPS) for icmpv6 socket");
  if (::setsockopt(socket_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0)
    throw Kel::ErrnoException(errno, "setsockopt(IPV6_MULTICAST_HOPS) for icmpv6 socket");
}

void Ip6Pam::doDelSocket() {
  Kel::Ptr<Kel::FileDescriptor> const activity = fileDesc();
  KTRACE(trace, 3, traceName,
         "void Orvan::Ip6Pam::doDelSocket() sock: " << socket_ << " fileDesc: "
                                                    << (activity ? activity->name() : Kel::Name())
                                                    << " fdSm: " << fdSmAddress(fdSm()));
  Kel::Keep const keep(this);
  // Remembered because observers of the release below may change socket_.
  int const fd = socket_;
  // The activity watches socket, closed below unless an observer of fileDesc closed it.
  fd_.release([](int) {});
  // If an observer has already closed the socket, the old number may by now belong to some other
  // descriptor, and closing it again would hit that one.
  if (socket_ != fd) return;
  if (fd != -1) ::close(fd);
  // Comes after the close, so an observer that answers by calling doCreateSocket finds -1 and can
  // open a new socket, which nothing below touches.
  socketIs(-1);
  KTRACE(trace, 3, traceName, "Socket deleted");
}

bool Ip6Pam::doJoinMcastGroup(S32 ifIndex, Ip6Addr const& mcastGroup) {
  KTRACE(trace, 3, traceName, "bool Orvan::Ip6Pam::doJoinMcastGroup(S32, const Orvan::Ip6Addr&)");
  return doJoinLeaveMcastGroup(socket_, ifIndex, mcastGroup, false);
}

bool Ip6Pam::doLeaveMcastGroup(S32 ifIndex, Ip6Addr const& mcastGroup) {
  KTRACE(trace, 3, traceName, "bool Orvan::Ip6Pam::doLeaveMcastGroup(S32, const Orvan::Ip6Addr&)");
  return doJoinLeaveMcastGroup(socket_, ifIndex, mcastGroup, true);
}

// Works on a bare descriptor and needs no module. Failures are traced and returned as false, not
// thrown, unlike those of the socket setup.
bool doJoinLeaveMcastGroup(S32 socket, S32 ifIndex, Ip6Addr const& group, bool leave) {
  KTRACE(trace, 3, traceName, "bool Orvan::doJoinLeaveMcastGroup(S32, S32, const Orvan::Ip6Addr&, bool)");
  ipv6_mreq request{};
  group.copyToBuffer(request.ipv6mr_multiaddr.s6_addr);
  request.ipv6mr_interface = U32(ifIndex);
  // Index 0 would let the kernel choose the interface.
  if (ifIndex == 0) {
    KTRACE(trace, 3, traceName, " No IFINDEX for intf");
    return false;
  }
  KTRACE(trace, 3, traceName, " IFINDEX for intf: " << ifIndex);
  if (::setsockopt(socket, IPPROTO_IPV6, leave ? IPV6_DROP_MEMBERSHIP : IPV6_ADD_MEMBERSHIP, &request,
                   sizeof request) == 0)
    return true;
  int const e = errno;
  // The kernel reports EADDRINUSE when the socket is already a member on this interface, so a
  // repeated join counts as success.
  if (e == EADDRINUSE) return true;
  KTRACE(trace, 3, traceName,
         "can't Join or leave (leaveGroup=" << (leave ? 1 : 0)
                                            << ") ipv6-allrouters multicast group on the Interface Index: " << ifIndex
                                            << ", errno: " << std::strerror(e) << " socket: " << socket);
  return false;
}

// --- Receive ---------------------------------------------------------------------------------

Ip6PktInfo::Ptr Ip6Pam::doRecvPktInfo(U32 ifIndex) {
  KTRACE(trace, 3, traceName, recvSig);
  // The counters' observers may drop the module.
  Kel::Keep const keep(this);
  // The queue names follow the test's point of view: testBuffTx holds what the test sent, which is
  // what the module receives. Here ifIndex selects the packet; in socket mode it is ignored.
  if (mode_ == modeTest) {
    PktQueue::Ptr const q = queueCol_.get(testBuffTx);
    // Fails if the queue was removed through queueColDel; the trace below dereferences it.
    KEL_ASSERT_TEXT(q, "queueCol( testBuffTx() )");
    Ip6PktInfo::Ptr const info = doDequeueTestPktInfo(ifIndex, testBuffTx);
    KTRACE(trace, 3, traceName, " pktInfoqs: " << q->qs());
    if (info) rxPktsInc(1);
    return info;
  }
  // Also the way out in modeDisabled when no socket was created.
  if (socket_ == -1) {
    KTRACE(trace, 3, traceName, " Socket Uninitialized");
    return nullptr;
  }
  return recvFromSocket();
}

// One datagram straight into a packet of the manager's; the info is made only for a
// datagram that is delivered.
Ip6PktInfo::Ptr Ip6Pam::recvFromSocket() {
  int const fd = socket_;
  KTRACE(trace, 3, traceName, " reading from socket: " << fd);
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 3, traceName, " Failed to obtain new packet object");
    return nullptr;
  }
  // Kept apart from the attribute: an observer of a counter may change it.
  U32 const window = maxRxPktData_;
  // The size of a datagram is unknown until recvmsg returns, so the packet gets the whole window
  // now and the unused tail is cut off afterwards.
  pkt->sharedBufferMinIs(window);
  pkt->newSharedHeadData(window);

  KTRACE(trace, 3, traceName,
         "int Orvan::recvPktFromSocket(Orvan::Ip6Pam::Ptr, Orvan::Pkt::Ptr, unsigned char*, U32, sockaddr_in6*, "
         "in6_pktinfo**, int*)");
  sockaddr_in6 from{};
  RxControlBuffer control;
  std::memset(&control, 0, sizeof control);
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  // Points at the packet's own memory, so the payload is not copied a second time.
  msg.msg_iov = pkt->ioVec();
  msg.msg_iovlen = pkt->numIovecs();
  msg.msg_control = &control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT keeps the caller from blocking. With nothing to read the call fails with EAGAIN,
  // which is counted in numRecvMsgErrors like other failures.
  ssize_t const got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (got < 0) {
    // Saved before the increment, whose observers may make calls that change errno.
    int const e = errno;
    numRecvMsgErrorsInc(1);
    KTRACE(trace, 2, traceName, "Recv Msg Failed. Error: " << std::strerror(e));
    KTRACE(trace, 3, traceName, discardText << "packet len: " << got << " in6PktInfoPtr: 0");
    return nullptr;
  }
  // The second test covers a packet whose segments hold more than the window. Without it window -
  // got below would wrap around to a huge unsigned number.
  if ((msg.msg_flags & MSG_TRUNC) || size_t(got) > window) {
    KTRACE(trace, 2, traceName, "Discarding truncated packet");
    KTRACE(trace, 3, traceName, discardText << "packet len: " << got << " in6PktInfoPtr: 0");
    return nullptr;
  }
  RxControl rx;
  // The kernel has set msg_controllen to the bytes it really wrote, so the parser does not run on
  // into the zeroed rest.
  bool const valid = doReadRxControl(&control, msg.msg_controllen, rx);
  KTRACE(trace, 3, traceName, "recvmsg len = " << got);
  if (!valid || got == 0) {
    KTRACE(trace, 3, traceName, discardText << "packet len: " << got << " in6PktInfoPtr: " << (valid ? 1 : 0));
    return nullptr;
  }
  // With a window of 1500 and 100 bytes received, 1400 are cut off and the packet ends where the
  // datagram does.
  pkt->delSharedTailData(window - U32(got));
  Ip6PktInfo::Ptr const info = Ip6PktInfo::Ip6PktInfoIs();
  info->pktIs(pkt);
  info->hopLimitIs(rx.hopLimit);
  info->ifIndexIs(rx.ifIndex);
  Ip6Addr src;
  src.copyFromBuffer(from.sin6_addr.s6_addr);
  info->srcIp6AddrIs(src);
  // recvmsg names only the sender; the destination is known solely from the IPV6_PKTINFO message.
  info->dstIp6AddrIs(rx.dst);
  KTRACE(trace, 3, traceName, "Src addr " << src << " Dst addr " << rx.dst);
  // Raised last, once the info is complete, so rxPkts counts delivered datagrams and none of the
  // discarded ones.
  rxPktsInc(1);
  KTRACE(trace, 3, traceName, " received pkt of len:" << got);
  return info;
}

// The first/next rule of CMSG_FIRSTHDR and CMSG_NXTHDR, kept in offsets: a hostile length
// can then never move a pointer past the buffer.
bool Ip6Pam::doReadRxControl(void const* control, size_t len, RxControl& out) {
  auto const* const bytes = static_cast<unsigned char const*>(control);
  constexpr size_t header = sizeof(cmsghdr);
  KTRACE(trace, 3, traceName, " cmsg: " << (len >= header ? control : nullptr));
  bool pktInfo = false;
  for (size_t at = 0; at + header <= len;) {
    cmsghdr c;
    // Copied out instead of cast, so the bytes at this offset need no particular alignment.
    std::memcpy(&c, bytes + at, header);
    // A length below the header size, zero above all, could keep the loop at the same place for
    // ever. The subtraction cannot wrap, as the loop condition has at + header within len.
    if (c.cmsg_len < header || c.cmsg_len > len - at) break;
    KTRACE(trace, 3, traceName,
           " cmsg->cmsg_type: " << c.cmsg_type << ", cmsg_len: " << c.cmsg_len << ", cmsg_level: " << c.cmsg_level);
    unsigned char const* const data = bytes + at + CMSG_LEN(0);
    // Messages of other levels are stepped over, not treated as errors.
    if (c.cmsg_level != IPPROTO_IPV6) {
      KTRACE(trace, 3, traceName, " Cmsg level != IPV6 ");
    } else if (c.cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      // The length must match exactly; a shorter message would leave part of info unset. Index 0
      // names no interface, so it is refused as well.
      bool const whole = c.cmsg_len == CMSG_LEN(sizeof info);
      if (whole) std::memcpy(&info, data, sizeof info);
      if (!whole || info.ipi6_ifindex == 0) {
        KTRACE(trace, 3, traceName, "Invalid IPV6_PKTINFO in CSMG headers. data: " << info.ipi6_ifindex);
        numCmsgDataErrorsInc(1);
        return false;
      }
      KTRACE(trace, 3, traceName, " Valid IPV6_PKTINFO in CSMG headers.");
      pktInfo = true;
      out.dst.copyFromBuffer(info.ipi6_addr.s6_addr);
      out.ifIndex = info.ipi6_ifindex;
    } else if (c.cmsg_type == IPV6_HOPLIMIT) {
      // Read into an unsigned type so that one comparison covers both ends: a hop limit of -1
      // becomes 4294967295 and fails the test against 255.
      U32 hops = 0;
      bool const whole = c.cmsg_len == CMSG_LEN(sizeof(int));
      if (whole) std::memcpy(&hops, data, sizeof hops);
      if (!whole || hops > 255) {
        KTRACE(trace, 3, traceName, " Invalid IPV6_HOPLIMIT in CSMG headers. data = " << hops);
        numCmsgDataErrorsInc(1);
        return false;
      }
      KTRACE(trace, 3, traceName, " Hoplimit: " << hops);
      out.hopLimit = hops;
    }
    // Lengths leave out the trailing padding, so they are rounded up. On 64-bit Linux an
    // IPV6_PKTINFO message has length 36 and the next header starts at 40; a hop limit message of
    // length 20 then takes the offset to 64, and a 64-byte buffer is done.
    at += CMSG_ALIGN(c.cmsg_len);
  }
  // A missing IPV6_PKTINFO makes the datagram invalid without raising numCmsgDataErrors, which
  // counts malformed messages.
  return pktInfo;
}

// --- Send ------------------------------------------------------------------------------------

S32 Ip6Pam::doSendPktInfo(Ip6PktInfo::Ptr const& pktInfo) {
  KTRACE(trace, 3, traceName, "S32 Orvan::Ip6Pam::doSendPktInfo(const Ptr&)");
  // errno is set so that a caller can treat this like a failed sendmsg.
  if (!pktInfo || !pktInfo->pkt()) {
    KTRACE(trace, 3, traceName, " no packet to send");
    errno = EINVAL;
    return -1;
  }
  Pkt& pkt = *pktInfo->pkt();
  U32 const segments = pkt.numIovecs();
  // A single segment is sent from where it lies, without a copy. A packet with no segments becomes
  // a null buffer of 0 bytes.
  if (segments < 2) {
    iovec const* const seg = pkt.ioVec();
    char* const base = segments ? static_cast<char*>(seg->iov_base) : nullptr;
    U32 const bytes = segments ? U32(seg->iov_len) : 0;
    return doSendBuffer(pktInfo->srcIp6Addr(), pktInfo->dstIp6Addr(), S32(pktInfo->ifIndex()), base, bytes);
  }
  // doSendBuffer takes one contiguous range, so the segments are joined in order: 40 and 1000
  // bytes become one buffer of 1040. It lives until the call returns.
  std::vector<char> gathered;
  gathered.reserve(pkt.bytes());
  for (U32 i = 0; i < segments; ++i) {
    char const* const base = static_cast<char const*>(pkt.ioVec()[i].iov_base);
    gathered.insert(gathered.end(), base, base + pkt.ioVec()[i].iov_len);
  }
  return doSendBuffer(pktInfo->srcIp6Addr(), pktInfo->dstIp6Addr(), S32(pktInfo->ifIndex()), gathered.data(),
                      U32(gathered.size()));
}

// Returns 0 on success, not the number of bytes, and a negative value on failure. txPkts rises
// only on success.
S32 Ip6Pam::doSendBuffer(Ip6Addr const& srcAddr, Ip6Addr const& dstAddr, S32 intfId, char* buff, U32 buffLen) {
  KTRACE(trace, 3, traceName,
         "S32 Orvan::Ip6Pam::doSendBuffer(const Orvan::Ip6Addr&, const Orvan::Ip6Addr&, S32, char*, U32)");
  KTRACE(trace, 3, traceName,
         "ICMP PAM Sending from " << srcAddr << " to " << dstAddr << " bytes: " << buffLen << " ifIndex: " << intfId);
  if (mode_ == modeTest) return sendToTestSide(srcAddr, dstAddr, intfId, buff, buffLen);
  // The packet is dropped but counted, and the caller sees a success.
  if (mode_ == modeDisabled) {
    txPktsInc(1);
    return 0;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  // For raw IPv6 sockets Linux reads the port as a protocol number and refuses one that differs
  // from the socket's own. For ICMPv6 that is 58.
  to.sin6_port = htons(U16(proto_));
  dstAddr.copyToBuffer(to.sin6_addr.s6_addr);

  TxControlBuffer control;
  std::memset(&control, 0, sizeof control);
  // The length covers header and data without the trailing padding, while msg_controllen below
  // takes the padded size: 36 against 40 on 64-bit Linux.
  control.header.cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  control.header.cmsg_level = IPPROTO_IPV6;
  control.header.cmsg_type = IPV6_PKTINFO;
  in6_pktinfo info{};
  // Sets the source address for this packet alone. An unspecified address leaves the choice to the
  // kernel.
  srcAddr.copyToBuffer(info.ipi6_addr.s6_addr);
  info.ipi6_ifindex = U32(intfId);
  std::memcpy(CMSG_DATA(&control.header), &info, sizeof info);

  iovec iov{buff, buffLen};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = &control;
  msg.msg_controllen = sizeof control;
  ssize_t const sent = ::sendmsg(socket_, &msg, 0);
  if (sent < 0) {
    int const e = errno;
    KTRACE(trace, 3, traceName,
           "sendmsg failed with " << e << " (" << std::strerror(e) << ") ret val: " << sent << " socket: " << socket_
                                  << " mode: " << mode_);
    // Restored because the trace may have changed it and the caller reads the reason from errno.
    errno = e;
    return S32(sent);
  }
  KTRACE(trace, 3, traceName, "sent " << sent << " bytes.");
  txPktsInc(1);
  return 0;
}

// A copy on a buffer of its own, so that later writes to the sender's bytes leave it alone.
S32 Ip6Pam::sendToTestSide(Ip6Addr const& srcAddr, Ip6Addr const& dstAddr, S32 intfId, char const* buff,
                           U32 buffLen) {
  PktQueue::Ptr const q = queueCol_.get(testBuffRx);
  if (!q) {
    KTRACE(trace, 3, traceName, " no test queue testBuffRx: dropped");
    return -1;
  }
  Kel::Ptr<Pkt> const pkt = pktFactory();
  pkt->newSharedHeadData(buffLen);
  // For an empty payload buff may be null, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (buffLen) std::memcpy(pkt->sharedBuffer()->data(), buff, buffLen);
  Ip6PktInfo::Ptr const info = Ip6PktInfo::Ip6PktInfoIs();
  info->pktIs(pkt);
  info->srcIp6AddrIs(srcAddr);
  info->dstIp6AddrIs(dstAddr);
  info->ifIndexIs(U32(intfId));
  // Queued before txPkts rises, so an observer of the counter already finds the packet in the
  // queue.
  q->qEnq(info);
  KTRACE(trace, 3, traceName, "pktInfoq size: " << q->qs() << " txPkts: " << txPkts_);
  txPktsInc(1);
  return 0;
}

// --- Test side -------------------------------------------------------------------------------

void Ip6Pam::doSendTestPktInfo(Ip6PktInfo::Ptr const& pktInfo) {
  KTRACE(trace, 3, traceName, "void Orvan::Ip6Pam::doSendTestPktInfo(const Ptr&)");
  PktQueue::Ptr const q = queueCol_.get(testBuffTx);
  if (!q || !pktInfo) {
    KTRACE(trace, 3, traceName, " no test queue testBuffTx or no packet info: dropped");
    return;
  }
  // Plays the part of the network: the packet waits in testBuffTx until doRecvPktInfo takes it. It
  // is queued before the readable count rises, so that a reader reacting to the count finds it.
  // The info itself is queued, not a copy as in sendToTestSide.
  q->qEnq(pktInfo);
  readableCountInc(1);
}

// Hands the test what the module sent, which sendToTestSide put in testBuffRx.
Ip6PktInfo::Ptr Ip6Pam::doRecvTestPktInfo(U32 ifIndex) {
  KTRACE(trace, 3, traceName, "Orvan::Ip6PktInfo::Ptr Orvan::Ip6Pam::doRecvTestPktInfo(U32)");
  return doDequeueTestPktInfo(ifIndex, testBuffRx);
}

// Index 0 means any interface and takes the next packet. Otherwise the first match is taken and
// the others keep their order: with packets for 3, 5 and 3 queued, asking for 5 leaves 3 and 3.
Ip6PktInfo::Ptr Ip6Pam::doDequeueTestPktInfo(U32 ifIndex, TestBuff testBuff) {
  PktQueue::Ptr const q = queueCol_.get(testBuff);
  if (!q) return nullptr;
  if (ifIndex == 0) return q->qDeq();
  for (PktQueue::Queue::Iterator it = q->qIter(); it.valid(); ++it) {
    // Returns at once, so the iterator is not used after its element has been removed.
    if (it.value()->ifIndex() == ifIndex) return q->qDel(it);
  }
  return nullptr;
}

// Tells whether doRecvTestPktInfo would find a packet for the same index, by the same matching
// rule, and leaves the queue as it is.
bool Ip6Pam::doTestRxPeekPktInfo(U32 ifIndex) const {
  KTRACE(trace, 3, traceName, "bool Orvan::Ip6Pam::doTestRxPeekPktInfo(U32) const");
  if (mode_ != modeTest) return false;
  PktQueue::Ptr const q = queueCol_.get(testBuffRx);
  KEL_ASSERT_TEXT(q, "queueCol( testBuffRx() )");
  KTRACE(trace, 3, traceName, " pktInfoqs: " << q->qs());
  if (ifIndex == 0) return q->qs() != 0;
  for (PktQueue::Queue::Iterator it = q->qIter(); it.valid(); ++it) {
    if (it.value()->ifIndex() == ifIndex) return true;
  }
  return false;
}

}  // namespace Orvan
