/*
 * Carries UDP datagrams over one IPv4 or IPv6 socket, opened in a chosen network namespace while
 * the mode is not disabled. A change of mode or namespace closes the socket and opens another, and
 * the family, the bind address and the socket options are read at that moment. Receiving publishes
 * a datagram's sender, interface and destination as attributes before the packet itself; sending
 * uses the stored destination or one given with the call. Observers run between these steps and
 * may change the module, so the longer paths hold a reference to it and check that their socket is
 * still in use before going on.
 */
#include <Orvan/UdpPam.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/NetnsUtils.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("UdpPam");
char const* const traceName = "<unknown>";

Kel::TypeInfo const udpPamType("Orvan::UdpPam", &Pam::typeInfo(),
                               {{"ipv6En", UdpPam::ipv6EnId},
                                {"mode", UdpPam::modeId},
                                {"netNs", UdpPam::netNsId},
                                {"txTos", UdpPam::txTosId},
                                {"txDstIpAddr", UdpPam::txDstIpAddrId},
                                {"txSrcIpAddr", UdpPam::txSrcIpAddrId},
                                {"txDstIp6Addr", UdpPam::txDstIp6AddrId},
                                {"txSrcIp6Addr", UdpPam::txSrcIp6AddrId},
                                {"txPort", UdpPam::txPortId},
                                {"txPkts", UdpPam::txPktsId},
                                {"maxRxPktData", UdpPam::maxRxPktDataId},
                                {"rxIpAddr", UdpPam::rxIpAddrId},
                                {"rxPort", UdpPam::rxPortId},
                                {"rxPortLocal", UdpPam::rxPortLocalId},
                                {"rxIp6Addr", UdpPam::rxIp6AddrId},
                                {"rxIfIndex", UdpPam::rxIfIndexId},
                                {"txIfIndex", UdpPam::txIfIndexId},
                                {"rxDstIpAddr", UdpPam::rxDstIpAddrId},
                                {"rxSrcIpAddr", UdpPam::rxSrcIpAddrId},
                                {"rxSrcPort", UdpPam::rxSrcPortId},
                                {"rxDstIp6Addr", UdpPam::rxDstIp6AddrId},
                                {"rxSrcIp6Addr", UdpPam::rxSrcIp6AddrId},
                                {"rxPkts", UdpPam::rxPktsId},
                                {"handleMode", UdpPam::handleModeId},
                                {"handleNetNs", UdpPam::handleNetNsId},
                                {"enableIpMulticastLoop", UdpPam::enableIpMulticastLoopId},
                                {"handleMcastGroup", UdpPam::handleMcastGroupId},
                                {"handleV4McastGroup", UdpPam::handleV4McastGroupId},
                                {"incSockBufSize", UdpPam::incSockBufSizeId},
                                {"doNewSocket", UdpPam::doNewSocketId},
                                {"doDelSocket", UdpPam::doDelSocketId},
                                {"doBind", UdpPam::doBindId},
                                {"fileDesc", UdpPam::fileDescId},
                                {"fdSm", UdpPam::fdSmId}});

// A refused socket option: traced, then thrown naming the call.
[[noreturn]] void refused(Kel::Name const& pam, int e, char const* what, char const* call) {
  // The error comes in as a value, so this trace cannot disturb the errno that is thrown.
  KTRACE(trace, 3, traceName, pam << ": " << what << ", errno: " << e);
  throw Kel::ErrnoException(e, call);
}


// The control buffers, aligned for their headers and sized by the kernel's own macros.
template <class Info>
union Control {
  cmsghdr header;
  unsigned char bytes[CMSG_SPACE(sizeof(Info))];
};

// Puts one control message holding info into control and gives it to msg.
template <class Info>
void controlIs(msghdr& msg, Control<Info>& control, int level, int type, Info const& info) {
  // The whole union is cleared, so the padding after the data holds no leftover stack bytes when
  // the kernel is given the buffer.
  std::memset(&control, 0, sizeof control);
  // CMSG_LEN counts the header and the data but not the padding that follows, while msg_controllen
  // below spans the whole buffer. For the 12 bytes of in_pktinfo on 64-bit Linux these are 28 and
  // 32.
  control.header.cmsg_len = CMSG_LEN(sizeof(Info));
  control.header.cmsg_level = level;
  control.header.cmsg_type = type;
  std::memcpy(CMSG_DATA(&control.header), &info, sizeof info);
  // msg only points at control, so the caller must keep both alive until sendmsg has returned;
  // sendTo holds them in one frame.
  msg.msg_control = &control;
  msg.msg_controllen = sizeof control;
}

// The interface index of a name as the socket's own namespace knows it: 0 for a name the
// kernel would not take whole (empty, IFNAMSIZ bytes or more, a NUL inside) or does not know.
U32 ifIndexIn(int fd, Kel::String8 const& dev) noexcept {
  if (dev.empty() || dev.size() >= IFNAMSIZ || dev.find('\0') != Kel::String8::npos) return 0;
  // Zeroed first, so the name copied below ends in a NUL: it is at most IFNAMSIZ - 1 bytes long.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, dev.data(), dev.size());
  return ::ioctl(fd, SIOCGIFINDEX, &ifr) == 0 ? U32(ifr.ifr_ifindex) : 0;
}
}  // namespace

Kel::TypeInfo const& UdpPam::typeInfo() { return udpPamType; }
Kel::TypeInfo const& UdpPam::fwkType() const { return udpPamType; }

Kel::Ptr<UdpPam> udpPamFactory(Kel::Name const& name) { return new UdpPam(name); }

UdpPam::UdpPam(Kel::Name const& name) : Pam(name), netNs_(NamespaceName::defaultNamespace()) {}

UdpPam::~UdpPam() {
  // Takes the descriptor out without telling observers, who must not be handed a module that is
  // being destroyed, and then closes it here.
  if (int const fd = fd_.releaseSilently(); fd >= 0) ::close(fd);
}

int UdpPam::descriptor() const noexcept { return fd_.descriptor(); }

// --- Setters ---------------------------------------------------------------------------------

void UdpPam::ipv6EnIs(bool v) { attrNotifyIs(ipv6En_, v, ipv6EnId, &NotifieeConst::onIpv6En); }

// The new socket's first reports run inside the handlers: their reactors may drop the
// module or change it again, and such a change has told the observers itself.
void UdpPam::modeIs(Mode m) {
  // Setting the mode it already has ends here and leaves the open socket alone.
  if (!attrIs(mode_, m)) return;
  Kel::Keep const keep(this);
  // The socket is changed before onMode is told, so those observers already find it in the state
  // that the new mode asks for.
  handleMode();
  if (mode_ == m) notify(modeId, &NotifieeConst::onMode);
}

void UdpPam::netNsIs(NamespaceName const& ns) {
  if (!attrIs(netNs_, ns)) return;
  Kel::Keep const keep(this);
  // Copied, because ns may refer to a value that an observer changes while handleNetNs runs.
  NamespaceName const wanted = netNs_;
  handleNetNs();
  if (netNs_ == wanted) notify(netNsId, &NotifieeConst::onNetNs);
}

// This setter and those below store and notify without touching an open socket. txTos, for one, is
// read when a socket is opened, so a change waits for the next opening, while the destination,
// source and port for sending are read at each txPktIs.
void UdpPam::txTosIs(IpDscp v) { attrNotifyIs(txTos_, v, txTosId, &NotifieeConst::onTxTos); }
void UdpPam::txDstIpAddrIs(IpAddr v) { attrNotifyIs(txDstIpAddr_, v, txDstIpAddrId, &NotifieeConst::onTxDstIpAddr); }
void UdpPam::txSrcIpAddrIs(IpAddr v) { attrNotifyIs(txSrcIpAddr_, v, txSrcIpAddrId, &NotifieeConst::onTxSrcIpAddr); }
void UdpPam::txDstIp6AddrIs(Ip6Addr const& v) {
  attrNotifyIs(txDstIp6Addr_, v, txDstIp6AddrId, &NotifieeConst::onTxDstIp6Addr);
}
void UdpPam::txSrcIp6AddrIs(Ip6Addr const& v) {
  attrNotifyIs(txSrcIp6Addr_, v, txSrcIp6AddrId, &NotifieeConst::onTxSrcIp6Addr);
}
void UdpPam::txPortIs(U16 v) { attrNotifyIs(txPort_, v, txPortId, &NotifieeConst::onTxPort); }
U64 UdpPam::txPktsInc(U64 n) { return counterInc(txPkts_, n, txPktsId, &NotifieeConst::onTxPkts); }
void UdpPam::txPktsIs(U64 v) { attrNotifyIs(txPkts_, v, txPktsId, &NotifieeConst::onTxPkts); }
// The largest datagram that doGetRxPkt will deliver; it is read at each receive, and longer
// datagrams are discarded.
void UdpPam::maxRxPktDataIs(U32 v) { attrNotifyIs(maxRxPktData_, v, maxRxPktDataId, &NotifieeConst::onMaxRxPktData); }
void UdpPam::rxIpAddrIs(IpAddr v) { attrNotifyIs(rxIpAddr_, v, rxIpAddrId, &NotifieeConst::onRxIpAddr); }
void UdpPam::rxPortLocalIs(U16 v) { attrNotifyIs(rxPortLocal_, v, rxPortLocalId, &NotifieeConst::onRxPortLocal); }
void UdpPam::rxIp6AddrIs(Ip6Addr const& v) { attrNotifyIs(rxIp6Addr_, v, rxIp6AddrId, &NotifieeConst::onRxIp6Addr); }
void UdpPam::rxIfIndexIs(U32 v) { attrNotifyIs(rxIfIndex_, v, rxIfIndexId, &NotifieeConst::onRxIfIndex); }
// Holds for one packet only: txPktIs sets it back to 0 as it takes it.
void UdpPam::txIfIndexIs(U32 v) { attrNotifyIs(txIfIndex_, v, txIfIndexId, &NotifieeConst::onTxIfIndex); }
void UdpPam::rxDstIpAddrIs(IpAddr v) { attrNotifyIs(rxDstIpAddr_, v, rxDstIpAddrId, &NotifieeConst::onRxDstIpAddr); }
void UdpPam::rxSrcIpAddrIs(IpAddr v) { attrNotifyIs(rxSrcIpAddr_, v, rxSrcIpAddrId, &NotifieeConst::onRxSrcIpAddr); }
void UdpPam::rxSrcPortIs(U16 v) { attrNotifyIs(rxSrcPort_, v, rxSrcPortId, &NotifieeConst::onRxSrcPort); }
void UdpPam::rxDstIp6AddrIs(Ip6Addr const& v) {
  attrNotifyIs(rxDstIp6Addr_, v, rxDstIp6AddrId, &NotifieeConst::onRxDstIp6Addr);
}
void UdpPam::rxSrcIp6AddrIs(Ip6Addr const& v) {
  attrNotifyIs(rxSrcIp6Addr_, v, rxSrcIp6AddrId, &NotifieeConst::onRxSrcIp6Addr);
}
U64 UdpPam::rxPktsInc(U64 n) { return counterInc(rxPkts_, n, rxPktsId, &NotifieeConst::onRxPkts); }
void UdpPam::rxPktsIs(U64 v) { attrNotifyIs(rxPkts_, v, rxPktsId, &NotifieeConst::onRxPkts); }
void UdpPam::enableIpMulticastLoopIs(bool v) {
  attrNotifyIs(enableIpMulticastLoop_, v, enableIpMulticastLoopId, &NotifieeConst::onEnableIpMulticastLoop);
}
// Stores the port without telling observers, unlike rxPortLocalIs. A socket that is already bound
// keeps its port.
void UdpPam::rxPortIs(U16 port) { rxPortLocal_ = port; }
void UdpPam::fdSmIs(Kel::Ptr<PamFdSm> const& sm) { fd_.fdSmVersionIs(sm); }

Kel::Ptr<Kel::FileDescriptor> UdpPam::fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
Kel::Ptr<Kel::FileDescriptor> UdpPam::fileDescDel() { return fd_.fileDescDel(); }
Kel::Ptr<Kel::FileDescriptor> UdpPam::fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }

// A configured port is returned as it is, with or without a socket. With 0 configured, the kernel
// is asked which port it chose at binding; no socket, or one not yet bound, gives 0.
U16 UdpPam::rxPort() const noexcept {
  if (rxPortLocal_) return rxPortLocal_;
  int const fd = descriptor();
  if (fd < 0) return 0;
  // The port lies at the same place in both families' names.
  sockaddr_storage name{};
  socklen_t len = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in const&>(name).sin_port);
}

// --- Socket lifecycle ------------------------------------------------------------------------

// The closing tells the observers of fileDesc, who may change the mode or open the socket
// anew themselves: the opening here is then theirs to make.
void UdpPam::handleMode() {
  KTRACE(trace, 1, traceName, name() << ": mode is: " << mode_);
  // Copied so that the test after the closing can tell whether an observer has moved mode_ on.
  Mode const mode = mode_;
  doDelSocket();
  // The comparison catches a change to another mode. The fileDesc test catches an observer that
  // disabled the module and set the same mode again, which leaves mode_ equal but a new socket
  // already open.
  if (mode != disabled && mode_ == mode && !fd_.fileDesc()) doNewSocket();
}

void UdpPam::handleNetNs() {
  KTRACE(trace, 1, traceName, name() << ": network namespace is: " << netNs_);
  Mode const mode = mode_;
  // Without a socket there is nothing to move; the stored namespace is used at the next opening.
  if (mode == disabled) return;
  NamespaceName const ns = netNs_;
  doDelSocket();
  if (mode_ == mode && netNs_ == ns && !fd_.fileDesc()) doNewSocket();
}

void UdpPam::doDelSocket() {
  if (!fd_.fileDesc()) return;
  // Reset before the release, since the closing runs observers, who should not see the family of a
  // socket that is going away.
  socketIpv6_ = false;
  fd_.release(PamFd::closeNow);
}

Kel::Ptr<Kel::FileDescriptor> UdpPam::attach(int fd, bool v6, Mode mode) {
  // Known before anyone hears of the socket, which an observer may use at once.
  socketIpv6_ = v6;
  try {
    // Nothing reacts to a sending socket's activity: watched, a datagram left unread would
    // report it readable at every turn of the loop.
    return fd_.attach(fd, name(), {true, mode != send}, PamFd::closeNow);
  } catch (...) {
    // Back to the value doDelSocket leaves, so the flag does not describe a socket that was never
    // attached.
    socketIpv6_ = false;
    throw;
  }
}

// Opens the socket, sets its options, attaches it and, unless the mode is send, binds it and
// starts its activity. The options come before attach, so that observers of the new activity get a
// configured socket; the binding comes after, because doBind finds the socket through
// descriptor(). A mode that is neither send nor receive goes through both the destination check
// and the binding.
void UdpPam::doNewSocket() {
  // Read once, so that the options, the attached flag and the traces agree on one family even if
  // an observer changes ipv6En_.
  bool const v6 = ipv6En_;
  // The mode asked for: the reports below may change mode_, and their own call has acted.
  Mode const mode = mode_;
  if (mode != receive) {
    // Checked before anything is opened or anyone is told.
    if (!v6) {
      KTRACE(trace, 3, traceName, name() << ": Sending to " << txDstIpAddr_ << ":" << txPort_);
      KEL_ASSERT_TEXT(txDstIpAddr_ != IpAddr::ipAddrZero, "txDstIpAddr() != Orvan::IpAddr::ipAddrZero()");
      KEL_ASSERT(txPort() != U16());
    } else {
      KTRACE(trace, 3, traceName, name() << ": Sending to " << txDstIp6Addr_ << ":" << txPort_);
      KEL_ASSERT(txPort() != U16());
      KTRACE(trace, 3, traceName, name() << ": Mode is " << mode);
    }
  }
  // SOCK_CLOEXEC marks the descriptor in the same call that creates it, leaving no moment in which
  // another thread's fork and exec could inherit it.
  int const fd = socketAt(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, netNs_.cStr());
  if (fd < 0) throw Kel::ErrnoException(errno, "socket");
  // Until attach takes it over, the descriptor belongs to this function alone, so a refused option
  // has to close it before throwing. errno is saved first because close may overwrite it.
  auto option = [&](int level, int opt, void const* value, socklen_t len, char const* what, char const* call) {
    if (::setsockopt(fd, level, opt, value, len) == 0) return;
    int const e = errno;
    ::close(fd);
    refused(name(), e, what, call);
  };
  int const on = 1;
  // IP_PKTINFO makes the kernel add the interface and destination address to received datagrams,
  // which rxPktInfoIs reads; doBind asks for the IPv6 counterpart. Without SO_BROADCAST, a send to
  // a broadcast address fails with EACCES.
  if (!v6) {
    option(IPPROTO_IP, IP_PKTINFO, &on, sizeof on, "Failed to set socket option", "setsockopt(IP_PKTINFO)");
    option(SOL_SOCKET, SO_BROADCAST, &on, sizeof on, "Failed to set broadcast flag", "setsockopt(SO_BROADCAST)");
  }
  // Has to be set before doBind, as the kernel looks at it when binding; it lets several UDP
  // sockets share an address and port if they all set it.
  option(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, "Failed to set SO_REUSEADDR flag", "setsockopt(SO_REUSEADDR)");
  if (!v6) {
    // Looping multicast back to the host is the kernel's default, so only turning it off needs a
    // call.
    if (!enableIpMulticastLoop_) {
      int const off = 0;
      option(IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off, "Failed to set IP_MULTICAST_LOOP flag",
             "setsockopt(IP_MULTICAST_LOOP)");
    }
    // CS0 is the zero that a new socket starts with, so it needs no call either.
    if (txTos_ != IpDscp::ipDscpCS0) {
      // One byte, as the kernel takes it for IP_TOS.
      U8 const tos = U8(txTos_);
      KTRACE(trace, 3, traceName, name() << ": TOS=" << U32(tos));
      option(IPPROTO_IP, IP_TOS, &tos, sizeof tos, "Failed to set IP_TOS", "setsockopt(IP_TOS)");
    }
  }
  KTRACE(trace, 3, traceName, name() << ": Socket fd is " << fd);
  // Null: an observer of the new activity closed it again.
  Kel::Ptr<Kel::FileDescriptor> const activity = attach(fd, v6, mode);
  if (!activity) return;
  if (v6) KTRACE(trace, 3, traceName, name() << ": Done setting file desc ");
  // A sending socket needs no binding here: the kernel gives it a source port at its first send.
  if (mode == send) return;
  if (v6) KTRACE(trace, 3, traceName, name() << ": Mode is " << mode);
  // Bound before the activity starts, so that what is then reported readable arrived at the
  // configured address.
  doBind();
  fd_.start(activity);
}

// Works on the socket now attached and does nothing without one. The family comes from
// socketIpv6_, not ipv6En_, because the latter may have changed since the socket was opened.
void UdpPam::doBind() {
  int const fd = descriptor();
  if (fd < 0) return;
  if (!socketIpv6_) {
    KTRACE(trace, 3, traceName, name() << ": Binding socket to " << rxIpAddr_ << ":" << rxPortLocal_);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 leaves the choice to the kernel, and rxPort then reads the chosen one back. The port
    // is kept in host order and needs htons, while valueNbo already gives the address in network
    // order.
    local.sin_port = htons(rxPortLocal_);
    local.sin_addr.s_addr = rxIpAddr_.valueNbo();
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) < 0)
      throw Kel::ErrnoException(errno, "bind");
    return;
  }
  KTRACE(trace, 3, traceName, name() << ": Binding socket to " << rxIp6Addr_ << ":" << rxPortLocal_);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(rxPortLocal_);
  rxIp6Addr_.copyToBuffer(local.sin6_addr.s6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) < 0) throw Kel::ErrnoException(errno, "bind");
  // The IPv6 counterpart of IP_PKTINFO. It is asked for only here, so a socket in send mode, which
  // is never bound by doNewSocket, goes without it.
  int const on = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
    refused(name(), errno, "Failed to set socket option", "setsockopt(IPV6_RECVPKTINFO)");
}

// Joins or leaves an IPv6 group. Without a socket, on an IPv4 socket or for an address that is not
// multicast, it returns without an error. The kernel ties a membership to the socket, so groups
// have to be joined again after a change of mode or namespace has opened a new one.
void UdpPam::handleMcastGroup(Kel::String8 const& devName, Ip6Addr const& mcastAddr, bool join) {
  int const fd = descriptor();
  if (fd < 0 || !socketIpv6_ || !mcastAddr.isMulticast()) return;
  ipv6_mreq request{};
  mcastAddr.copyToBuffer(request.ipv6mr_multiaddr.s6_addr);
  // An empty or unknown name gives 0, which on a join leaves the choice of interface to the
  // kernel.
  request.ipv6mr_interface = ifIndexIn(fd, devName);
  if (::setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request) != 0)
    refused(name(), errno, "Failed to set socket option", "setsockopt(IPV6_JOIN_GROUP|IPV6_LEAVE_GROUP)");
}

// The IPv4 twin of handleMcastGroup, with the family test reversed: it does nothing on an IPv6
// socket.
void UdpPam::handleV4McastGroup(Kel::String8 const& devName, IpAddr mcastAddr, bool join) {
  int const fd = descriptor();
  if (fd < 0 || socketIpv6_ || !mcastAddr.isMulticast()) return;
  // ip_mreqn, unlike ip_mreq, can name the interface by index, so the local address in it stays
  // zero.
  ip_mreqn request{};
  request.imr_multiaddr.s_addr = mcastAddr.valueNbo();
  request.imr_ifindex = int(ifIndexIn(fd, devName));
  if (::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) != 0)
    refused(name(), errno, "Failed to set socket option", "setsockopt(IP_ADD_MEMBERSHIP|IP_DROP_MEMBERSHIP)");
}

// Returns -1 without a socket and 0 once the kernel has accepted the size, and throws if it
// refuses. size is the new total, not an increment. Linux caps it at the system's limit without an
// error and doubles it for its own bookkeeping, so 65536 reads back as 131072 if the limit allows.
// A newly opened socket starts from the default again.
int UdpPam::incSockBufSize(int size) {
  int const fd = descriptor();
  if (fd < 0) return -1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
    throw Kel::ErrnoException(errno, "Error increasing socket buffer size");
  return 0;
}

// --- Datagrams -------------------------------------------------------------------------------

namespace {

// What one receive asks the kernel for besides the datagram; the larger member first, so
// that {} zeroes it.
union RxFrom {
  // sockaddr_in6 takes 28 bytes against 16 for sockaddr_in.
  sockaddr_in6 v6;
  sockaddr_in v4;
};
union RxControl {
  Control<in_pktinfo> v4;
  Control<in6_pktinfo> v6;
};

// Points msg at the packet's buffers and at the caller's from and control, then receives one
// datagram. Those two belong to the caller because msg still refers to them when rxPktInfoIs walks
// the control data. Returns the byte count, or a negative value after a failure.
ssize_t received(UdpPam const& m, int fd, bool v6, Pkt& pkt, RxFrom& from, RxControl& control, msghdr& msg) {
  msg.msg_name = &from;
  msg.msg_namelen = v6 ? sizeof from.v6 : sizeof from.v4;
  msg.msg_iov = pkt.ioVec();
  msg.msg_iovlen = pkt.numIovecs();
  msg.msg_control = &control;
  // Goes in as the room available; recvmsg writes back the length it used, and the CMSG macros
  // rely on that to find the end.
  msg.msg_controllen = v6 ? sizeof control.v6 : sizeof control.v4;
  ssize_t const got = ::recvmsg(fd, &msg, 0);
  if (got < 0) {
    int const e = errno;
    // EAGAIN only says that nothing is waiting, which is no failure worth a trace.
    if (e != EAGAIN)
      KTRACE(trace, 2, traceName, m.name() << ": recvmsg failed with " << e << " (" << std::strerror(e) << ") ");
  }
  return got;
}

// Publishes the sender's address and then its port. Each setter runs observers, so still is asked
// after both, and false tells doGetRxPkt to give up the datagram.
template <class Still>
bool rxSenderIs(UdpPam& m, bool v6, RxFrom const& from, Still const& still) {
  if (!v6) {
    m.rxSrcIpAddrIs(IpAddr::fromNbo(from.v4.sin_addr.s_addr));
    if (!still()) return false;
    m.rxSrcPortIs(ntohs(from.v4.sin_port));
  } else {
    Ip6Addr src;
    src.copyFromBuffer(from.v6.sin6_addr.s6_addr);
    m.rxSrcIp6AddrIs(src);
    if (!still()) return false;
    m.rxSrcPortIs(ntohs(from.v6.sin6_port));
  }
  return still();
}

// Publishes the interface and the destination address from the control data. False means that an
// observer changed the module under the receive; a walk that finds no matching message returns
// true.
template <class Still>
bool rxPktInfoIs(UdpPam& m, bool v6, msghdr& msg, Still const& still) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // Level, type and length are all checked, so a message too short for the struct is passed over
    // instead of being read beyond its end.
    if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      // Copied out, because CMSG_DATA is not sure to be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      m.rxIfIndexIs(U32(info.ipi_ifindex));
      if (!still()) return false;
      // ipi_addr is the destination in the packet's header, whereas ipi_spec_dst would be the
      // local address.
      m.rxDstIpAddrIs(IpAddr::fromNbo(info.ipi_addr.s_addr));
      if (!still()) return false;
    } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      m.rxIfIndexIs(U32(info.ipi6_ifindex));
      if (!still()) return false;
      Ip6Addr dst;
      dst.copyFromBuffer(info.ipi6_addr.s6_addr);
      m.rxDstIp6AddrIs(dst);
      if (!still()) return false;
    }
  }
  return true;
}

void traceReceived(UdpPam const& m, bool v6) {
  if (m.rxIfIndex() == 0) KTRACE(trace, 2, traceName, m.name() << ": recvmsg failed to retrieve ifindex");
  if (!v6)
    KTRACE(trace, 6, traceName,
           m.name() << ": Received from ifindex " << m.rxIfIndex() << " with src IP " << m.rxSrcIpAddr() << " and dest IP "
                  << m.rxDstIpAddr());
  else
    KTRACE(trace, 6, traceName,
           m.name() << ": Received from ifindex " << m.rxIfIndex() << " with src IP " << m.rxSrcIp6Addr() << " and dest IP "
                  << m.rxDstIp6Addr());
}

// The one-shot source and interface go with the one packet that took them; an observer of
// their clearing may stop it.
template <class ClearSrc, class Still>
bool oneShotsCleared(UdpPam& m, bool hasSrc, U32 ifIndex, ClearSrc const& clearSrc, Still const& still) {
  // Only values that were set are cleared, so observers hear nothing about a source or interface
  // that was not in use. If clearing the source stops the send, the interface stays set.
  if (hasSrc) clearSrc();
  if (!still()) return false;
  if (ifIndex != 0) m.txIfIndexIs(0);
  return still();
}

}  // namespace

// Receives at most one datagram per call. It takes a buffer of the full window, publishes what is
// known about the sender and the interface, counts the datagram, and delivers the packet last, cut
// to its real size.
void UdpPam::doGetRxPkt() {
  if (mode_ == disabled) return;
  int const fd = descriptor();
  if (fd < 0) return;
  // The observers of each rx attribute may drop, disable or re-open the module: the datagram
  // then stops there, undelivered.
  Kel::Keep const keep(this);
  auto const still = [&] { return mode_ != disabled && descriptor() == fd; };
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 2, traceName, name() << ": Failed to obtain new packet object");
    return;
  }
  // Kept apart from the attribute: an observer told of the sender may change it.
  U32 const window = maxRxPktData_;
  pkt->sharedBufferMinIs(window);
  pkt->newSharedHeadData(window);

  bool const v6 = socketIpv6_;
  RxFrom from{};
  RxControl control;
  msghdr msg{};
  ssize_t const got = received(*this, fd, v6, *pkt, from, control, msg);
  if (got < 0) return;
  KTRACE(trace, 6, traceName, name() << ": Received packet of size " << got);
  // Published before the packet is delivered, so that a reactor to the packet reads the sender and
  // interface that belong to it.
  if (!rxSenderIs(*this, v6, from, still) || !rxPktInfoIs(*this, v6, msg, still)) return;
  traceReceived(*this, v6);
  // Counted before the size checks, so empty and truncated datagrams are included although they
  // are not delivered.
  rxPktsInc(1);
  if (!still()) return;
  // UDP allows a datagram without data, so 0 here does not mean that the connection has ended, as
  // it would for TCP.
  if (got == 0) {
    KTRACE(trace, 2, traceName, name() << ": Discarding empty packet");
    return;
  }
  // The kernel sets MSG_TRUNC when the datagram was longer than the buffer and its rest is lost.
  // The second test also keeps the subtraction below from wrapping.
  if ((msg.msg_flags & MSG_TRUNC) || size_t(got) > window) {
    KTRACE(trace, 2, traceName, name() << ": Discarding truncated packet");
    return;
  }
  // Cuts off the unused end: with a window of 1500 and 100 bytes received, 1400 are removed.
  pkt->delSharedTailData(window - U32(got));
  rxPktHolderIs(pkt);
}

namespace {

// What a send differs in between the families: whether a source is given, the destination's
// name, and the packet information that carries the source and the interface.
bool given(IpAddr src) noexcept { return src != IpAddr::ipAddrZero; }
bool given(Ip6Addr const& src) noexcept { return !src.isUnspecified(); }

sockaddr_in nameOf(IpAddr dst, U16 port) noexcept {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = dst.valueNbo();
  return to;
}
sockaddr_in6 nameOf(Ip6Addr const& dst, U16 port) noexcept {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  dst.copyToBuffer(to.sin6_addr.s6_addr);
  return to;
}

// Picks the packet information struct that matches the address type, so that sendTo can serve both
// families.
template <class Addr>
using PktInfoOf = std::conditional_t<std::is_same_v<Addr, Ip6Addr>, in6_pktinfo, in_pktinfo>;

void pktInfoIs(msghdr& msg, Control<in_pktinfo>& control, IpAddr src, U32 ifIndex) {
  in_pktinfo info{};
  // On a send, the kernel takes the source from ipi_spec_dst and does not use ipi_addr. A zero
  // source or interface leaves that choice to routing.
  info.ipi_spec_dst.s_addr = src.valueNbo();
  info.ipi_ifindex = int(ifIndex);
  controlIs(msg, control, IPPROTO_IP, IP_PKTINFO, info);
}
void pktInfoIs(msghdr& msg, Control<in6_pktinfo>& control, Ip6Addr const& src, U32 ifIndex) {
  in6_pktinfo info{};
  // IPv6 has one address field for both directions: the destination on a receive, the source on a
  // send.
  src.copyToBuffer(info.ipi6_addr.s6_addr);
  info.ipi6_ifindex = ifIndex;
  controlIs(msg, control, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

}  // namespace

// Sends to the stored destination. The mode must not be disabled and pkt must not be null; without
// an open socket the packet is dropped without an error.
void UdpPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  KEL_ASSERT_TEXT(mode_ != disabled, "mode() != disabled()");
  Kel::Ptr<Kel::FileDescriptor> const activity = fd_.fileDesc();
  if (!activity) return;
  // An observer told of a cleared one-shot value may drop the module, disable it or open it
  // anew: the packet then goes nowhere.
  Kel::Keep const keep(this);
  KTRACE(trace, 6, traceName, name() << ": Sending pkt of size " << pkt->bytes());
  // Goes by the family of the open socket, since ipv6En_ may have changed after it was opened.
  if (socketIpv6_)
    txPktFrom(activity, *pkt, txDstIp6Addr_, txSrcIp6Addr_, [this] { txSrcIp6AddrIs(ip6AddrZero); });
  else
    txPktFrom(activity, *pkt, txDstIpAddr_, txSrcIpAddr_, [this] { txSrcIpAddrIs(IpAddr::ipAddrZero); });
}

// dst and src are taken by value on purpose: clearSrc resets the very member that src comes from,
// and a reference would then send with an empty source.
template <class Addr, class ClearSrc>
void UdpPam::txPktFrom(Kel::Ptr<Kel::FileDescriptor> const& activity, Pkt& pkt, Addr const dst, Addr const src,
                       ClearSrc const& clearSrc) {
  // Compares the activity, not the descriptor's number, which the kernel may give to the next
  // socket opened.
  auto const still = [&] { return mode_ != disabled && fd_.holds(activity.ptr()); };
  // Port and interface are read before observers run, so the packet goes out with the values that
  // were set when it was handed over.
  U16 const port = txPort_;
  U32 const ifIndex = txIfIndex_;
  bool const hasSrc = given(src);
  if (hasSrc || ifIndex != 0) {
    KTRACE(trace, 6, traceName, name() << ": Sending pkt with src ip " << src);
    if constexpr (std::is_same_v<Addr, Ip6Addr>)
      KTRACE(trace, 6, traceName, name() << ": Sending pkt to ifindex " << ifIndex);
    // The values are used up before the send, so a packet that sendmsg refuses has spent them too.
    if (!oneShotsCleared(*this, hasSrc, ifIndex, clearSrc, still)) return;
  }
  // Taken after the observers of the cleared values have run.
  sendTo(activity->descriptor(), pkt, dst, port, src, ifIndex);
}

// Sends to a destination given with the call, on IPv4 sockets only; on an IPv6 socket it does
// nothing. The stored destination and the one-shot source and interface are neither used nor
// cleared, and interface 0 leaves the route to the kernel.
void UdpPam::txPktTo(Kel::Ptr<Pkt> const& pkt, IpAddr dst, U16 port, IpAddr src) {
  KEL_ASSERT_TEXT(mode_ != disabled, "mode() != disabled()");
  int const fd = descriptor();
  if (fd < 0 || socketIpv6_) return;
  KTRACE(trace, 6, traceName, name() << ": Sending pkt of size " << pkt->bytes() << " to " << dst << ":" << port);
  sendTo(fd, *pkt, dst, port, src, 0);
}

template <class Addr>
void UdpPam::sendTo(int fd, Pkt& pkt, Addr const& dst, U16 port, Addr const& src, U32 ifIndex) {
  // The name, the control buffer and msg all live in this frame, because msg points at the other
  // two until sendmsg returns.
  auto to = nameOf(dst, port);
  Control<PktInfoOf<Addr>> control;
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  // With neither a source nor an interface, msg carries no control data, and control is left
  // unfilled and unused.
  if (given(src) || ifIndex != 0) pktInfoIs(msg, control, src, ifIndex);
  sendMsg(fd, msg, pkt);
}

void UdpPam::sendMsg(int fd, msghdr& msg, Pkt& pkt) {
  msg.msg_iov = pkt.ioVec();
  msg.msg_iovlen = pkt.numIovecs();
  if (::sendmsg(fd, &msg, 0) < 0) {
    // Saved first, as the tracing may change errno.
    int const e = errno;
    KTRACE(trace, 2, traceName, name() << ": sendmsg failed with " << e << " (" << std::strerror(e) << ") ");
    // A failed send is traced and given up, without a retry or an exception; the caller learns of
    // it only by txPkts not rising.
    return;
  }
  // Comes last, because its observers may drop the module and txPktTo holds no reference of its
  // own.
  txPktsInc(1);
}

}  // namespace Orvan
