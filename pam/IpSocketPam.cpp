#include <Orvan/IpSocketPam.h>

#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/NetnsUtils.h>

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <limits>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("IpSocketPam");
Kel::TypeInfo const ipSocketPamType("Orvan::IpSocketPam", &Pam::typeInfo(),
                                    {{"protocol", IpSocketPam::protocolId},
                                     {"netNs", IpSocketPam::netNsId},
                                     {"options", IpSocketPam::optionsId},
                                     {"ipPktOption", IpSocketPam::ipPktOptionId},
                                     {"enabled", IpSocketPam::enabledId},
                                     {"txIfName", IpSocketPam::txIfNameId},
                                     {"txIfIndex", IpSocketPam::txIfIndexId},
                                     {"txTOS", IpSocketPam::txTOSId},
                                     {"txTTL", IpSocketPam::txTTLId},
                                     {"txSrcIpAddr", IpSocketPam::txSrcIpAddrId},
                                     {"txDstIpAddr", IpSocketPam::txDstIpAddrId},
                                     {"txFlags", IpSocketPam::txFlagsId},
                                     {"txPktCount", IpSocketPam::txPktCountId},
                                     {"maxRxPktData", IpSocketPam::maxRxPktDataId},
                                     {"rxIfIndex", IpSocketPam::rxIfIndexId},
                                     {"rxDstIpAddr", IpSocketPam::rxDstIpAddrId},
                                     {"rxOrigDstIpAddr", IpSocketPam::rxOrigDstIpAddrId},
                                     {"rxTOS", IpSocketPam::rxTOSId},
                                     {"rxTTL", IpSocketPam::rxTTLId},
                                     {"rxSrcIpAddr", IpSocketPam::rxSrcIpAddrId},
                                     {"rxFlags", IpSocketPam::rxFlagsId},
                                     {"rxFilter", IpSocketPam::rxFilterId},
                                     {"rxBuf", IpSocketPam::rxBufId},
                                     {"rxPktCount", IpSocketPam::rxPktCountId},
                                     {"fileDesc", IpSocketPam::fileDescId},
                                     {"fdSm", IpSocketPam::fdSmId}});

char const enabledSig[] = "virtual void Orvan::IpSocketPam::enabledIs(bool)";
char const optionsSig[] = "virtual void Orvan::IpSocketPam::optionsIs(U32)";
char const txSig[] = "virtual void Orvan::IpSocketPam::txPktIs(const Ptr&)";
char const rxSig[] = "virtual void Orvan::IpSocketPam::doGetRxPkt()";

// The kernel's instruction and program formats; a program has at most one instruction per
// key of rxFilter.
static_assert(sizeof(sock_filter) == 8);
constexpr size_t maxFilterInstructions = size_t(std::numeric_limits<U8>::max()) + 1;
static_assert(maxFilterInstructions <= std::numeric_limits<decltype(sock_fprog::len)>::max());

constexpr U32 bit(IpSocketOptions o) noexcept { return U32(o); }

// The options that are a plain on/off int at IPPROTO_IP, in the order both enabling and
// optionsIs apply them.
struct OnOffOption {
  IpSocketOptions bit;
  int name;
  char const* text;
};
constexpr OnOffOption onOffOptions[] = {
    {IpSocketOptions::ipHdrIncl, IP_HDRINCL, "setsockopt(IP_HDRINCL)"},
    {IpSocketOptions::ipPktInfo, IP_PKTINFO, "setsockopt(IP_PKTINFO)"},
    {IpSocketOptions::ipFreeBind, IP_FREEBIND, "setsockopt(IP_FREEBIND)"},
    {IpSocketOptions::ipMulticastLoop, IP_MULTICAST_LOOP, "setsockopt(IP_MULTICAST_LOOP)"},
    {IpSocketOptions::ipRecvErr, IP_RECVERR, "setsockopt(IP_RECVERR)"},
    {IpSocketOptions::ipRecvOrigDstAddr, IP_RECVORIGDSTADDR, "setsockopt(IP_RECVORIGDSTADD)"},
    {IpSocketOptions::ipRecvTOS, IP_RECVTOS, "setsockopt(IP_RECVTOS)"},
    {IpSocketOptions::ipRecvTTL, IP_RECVTTL, "setsockopt(IP_RECVTTL)"},
    {IpSocketOptions::ipRouterAlert, IP_ROUTER_ALERT, "setsockopt(IP_ROUTER_ALERT)"},
};

void setIntOption(int s, int level, int name, int value, char const* text) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) throw Kel::ErrnoException(errno, text);
}

// IP_TOS takes the TOS byte alone.
void setTos(int s, IpDscp tos) {
  U8 const byte = U8(tos);
  if (::setsockopt(s, IPPROTO_IP, IP_TOS, &byte, sizeof byte) != 0)
    throw Kel::ErrnoException(errno, "setsockopt(IP_TOS)");
}

// Holds a message of `data` bytes whole.
bool holds(cmsghdr const* c, size_t data) noexcept { return c->cmsg_len >= CMSG_LEN(data); }

// Calls f for each IPPROTO_IP message of `bytes` of control data laid out as the kernel does,
// until it returns false. The first header is only known to fit: its length is checked here
// like every other.
template <class F>
void forEachIpMessage(void const* control, size_t bytes, F&& f) noexcept {
  msghdr msg{};
  msg.msg_control = const_cast<void*>(control);
  msg.msg_controllen = bytes;
  auto const* const end = static_cast<unsigned char const*>(control) + bytes;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    size_t const room = size_t(end - reinterpret_cast<unsigned char const*>(c));
    if (c->cmsg_len < sizeof(cmsghdr) || c->cmsg_len > room) break;
    if (c->cmsg_level == IPPROTO_IP && !f(c)) break;
  }
}

// A message to receive into: the sender's address, the data vector, the control buffer.
template <size_t controlBytes>
msghdr receiveMessage(sockaddr_in* from, iovec* iov, size_t iovs, unsigned char (&control)[controlBytes]) noexcept {
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = iov;
  msg.msg_iovlen = iovs;
  msg.msg_control = control;
  msg.msg_controllen = controlBytes;
  return msg;
}

char const* originText(U8 origin) noexcept {
  switch (origin) {
    case SO_EE_ORIGIN_LOCAL:
      return "local";
    case SO_EE_ORIGIN_ICMP:
      return "icmp";
    default:
      return "other";
  }
}

}  // namespace

IpQueuedError ipQueuedErrorOf(void const* control, size_t bytes) noexcept {
  IpQueuedError r;
  forEachIpMessage(control, bytes, [&](cmsghdr const* c) {
    if (c->cmsg_type != IP_RECVERR || !holds(c, sizeof(sock_extended_err))) return true;
    sock_extended_err e;
    std::memcpy(&e, CMSG_DATA(c), sizeof e);
    r.valid = true;
    r.err = e.ee_errno;
    r.origin = e.ee_origin;
    r.type = e.ee_type;
    r.code = e.ee_code;
    // The offender follows the error, when the kernel names one.
    if (holds(c, sizeof e + sizeof(sockaddr_in))) {
      sockaddr_in o;
      std::memcpy(&o, CMSG_DATA(c) + sizeof e, sizeof o);
      if (o.sin_family == AF_INET) r.offender = IpAddr::fromNbo(o.sin_addr.s_addr);
    }
    return false;
  });
  return r;
}

IpRxControl ipRxControlOf(void const* control, size_t bytes) noexcept {
  IpRxControl r;
  forEachIpMessage(control, bytes, [&](cmsghdr const* c) {
    switch (c->cmsg_type) {
      case IP_PKTINFO:
        if (holds(c, sizeof(in_pktinfo))) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          r.hasPktInfo = true;
          r.ifIndex = U32(info.ipi_ifindex);
          r.dstIpAddr = IpAddr::fromNbo(info.ipi_addr.s_addr);
        }
        break;
      case IP_TTL:
        if (holds(c, sizeof(int))) {
          int ttl;
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
          r.hasTtl = true;
          r.ttl = U8(ttl);
        }
        break;
      case IP_TOS:
        if (holds(c, sizeof(U8))) {
          r.hasTos = true;
          r.tos = *CMSG_DATA(c);
        }
        break;
      case IP_ORIGDSTADDR:
        if (holds(c, sizeof(sockaddr_in))) {
          sockaddr_in a;
          std::memcpy(&a, CMSG_DATA(c), sizeof a);
          r.hasOrigDst = true;
          r.origDstIpAddr = IpAddr::fromNbo(a.sin_addr.s_addr);
        }
        break;
      default:
        break;
    }
    return true;
  });
  return r;
}

Kel::TypeInfo const& IpSocketPam::typeInfo() { return ipSocketPamType; }
Kel::TypeInfo const& IpSocketPam::fwkType() const { return ipSocketPamType; }

Kel::Ptr<IpSocketPam> ipSocketPamFactory(Kel::Name const& name, IpProtocolNumber protocol,
                                         NamespaceName const& netNs) {
  return new IpSocketPam(name, protocol, netNs);
}

IpSocketPam::IpSocketPam(Kel::Name const& name, IpProtocolNumber protocol, NamespaceName const& netNs)
    : Pam(name), protocol_(protocol), netNs_(netNs) {}

IpSocketPam::~IpSocketPam() {
  KTRACE(trace, 8, "<unknown>", name() << ": void Orvan::IpSocketPam::handleCleanup()");
  if (enabled_) KEL_ASSERT_TEXT(fileDesc(), "fileDesc()");
  if (int const s = fd_.releaseSilently(); s >= 0) ::close(s);
}

void IpSocketPam::enabledIs(bool on) {
  KTRACE(trace, 8, "<unknown>", name() << ": " << enabledSig << "( " << int(on) << " )");
  if (on == enabled_) return;
  // The socket's first reports and the activity's removal reach reactors that may drop or
  // disable the module.
  Kel::Keep const keep(this);
  if (on)
    doEnable();
  else
    doDisable();
}

void IpSocketPam::doEnable() {
  int const s = socketAt(AF_INET, SOCK_RAW | SOCK_CLOEXEC, int(protocol_), netNs_.cStr());
  if (s < 0) throw Kel::ErrnoException(errno, "socket");
  try {
    // A new socket has no IP options. Clearing them anyway would leave an empty option block
    // that the kernel copies into every send.
    if (options_ & bit(IpSocketOptions::ipHdrIncl))
      setIntOption(s, IPPROTO_IP, IP_HDRINCL, 1, "setsockopt(IP_HDRINCL)");
    else if (ipPktOption(IpPktOption::ipPktRouterAlert))
      setIpPktOptions(s);
    KTRACE(trace, 8, "<unknown>", name() << ": Options passed in is 0x" << std::hex << options_);
    for (OnOffOption const& o : onOffOptions) {
      bool const on = options_ & bit(o.bit);
      // Multicast loopback is on by default in the kernel: a clear bit switches it off.
      if (o.bit == IpSocketOptions::ipHdrIncl || (!on && o.bit != IpSocketOptions::ipMulticastLoop)) continue;
      setIntOption(s, IPPROTO_IP, o.name, on ? 1 : 0, o.text);
    }
    if (options_ & bit(IpSocketOptions::ipAttachFilter)) attachFilter(s, enabledSig);
    if (options_ & bit(IpSocketOptions::ipRcvBuf))
      setIntOption(s, SOL_SOCKET, SO_RCVBUFFORCE, int(rxBuf_), "setsockopt(SO_RCVBUFFORCE)");
    if (txTOS_ != IpDscp::ipDscpCS0) {
      KTRACE(trace, 8, "<unknown>", name() << ": TOS=" << U32(txTOS_));
      setTos(s, txTOS_);
    }
    // A TTL set while disabled would otherwise never reach the socket.
    if (txTTL_.value() != 0) {
      KTRACE(trace, 8, "<unknown>", name() << ": Set TTL=" << U32(txTTL_.value()));
      setIntOption(s, IPPROTO_IP, IP_TTL, txTTL_.value(), "setsockopt(IP_TTL)");
    }
    if (options_ & bit(IpSocketOptions::ipTransparent))
      setIntOption(s, IPPROTO_IP, IP_TRANSPARENT, 1, "setsockopt(IP_TRANSPARENT)");
  } catch (...) {
    ::close(s);
    throw;
  }
  KTRACE(trace, 8, "<unknown>", name() << ": Socket fd is " << s);
  // Enabled before anyone hears of the socket: the read and the send the first reports
  // prompt reach it (a send would otherwise stop the process at its precondition), and a
  // reactor's disable at any report closes it.
  attrIs(enabled_, true);
  Kel::Ptr<Kel::FileDescriptor> activity;
  try {
    activity = fd_.attach(s, name(), {}, PamFd::closeNow);
  } catch (...) {
    attrIs(enabled_, false);
    throw;
  }
  if (activity) fd_.start(activity);
}

void IpSocketPam::doDisable() {
  KEL_ASSERT_TEXT(fileDesc(), "fileDesc()");
  attrIs(enabled_, false);
  fd_.release(PamFd::closeNow);
}

void IpSocketPam::attachFilter(int s, char const* signature) const {
  U32 const n = rxFilter_.size();
  if (n == 0) throw Kel::ErrnoException(EINVAL, "SO_ATTACH_FILTER option must be supplied with a valid filter");
  sock_filter program[maxFilterInstructions];
  KTRACE(trace, 8, "<unknown>", name() << ": " << signature << "Filter is: ");
  U32 i = 0;
  for (auto const& e : rxFilter_) {
    IpFilter const& f = e.value();
    program[i] = sock_filter{f.code(), f.jt(), f.jf(), f.k()};
    KTRACE(trace, 8, "<unknown>",
           name() << ": " << signature << "Filter[" << i << "] is code: " << std::hex << f.code() << std::dec
                  << " jt: " << U32(f.jt()) << " jf: " << U32(f.jf()) << " k: " << std::hex << f.k());
    ++i;
  }
  sock_fprog const fprog{static_cast<decltype(sock_fprog::len)>(n), program};
  if (::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
    throw Kel::ErrnoException(errno, "setsockopt(SO_ATTACH_FILTER)");
}

void IpSocketPam::optionsIs(U32 newOptions) {
  KTRACE(trace, 8, "<unknown>", name() << ": " << optionsSig);
  Kel::Keep const keep(this);
  if (!enabled_) {
    attrIs(options_, newOptions);
    return;
  }
  KTRACE(trace, 8, "<unknown>",
         name() << ": " << optionsSig << "oldOptions=" << std::hex << options_ << " newOptions=" << newOptions);
  U32 const changed = options_ ^ newOptions;
  KTRACE(trace, 8, "<unknown>", name() << ": " << optionsSig << "changedOptions=" << std::hex << changed);
  if (changed == 0) return;
  int const s = fd();
  for (OnOffOption const& o : onOffOptions)
    if (changed & bit(o.bit)) setIntOption(s, IPPROTO_IP, o.name, (newOptions & bit(o.bit)) ? 1 : 0, o.text);
  U32 const filter = bit(IpSocketOptions::ipAttachFilter);
  if (changed & filter) {
    if (newOptions & filter) {
      attachFilter(s, optionsSig);
    } else {
      setIntOption(s, SOL_SOCKET, SO_DETACH_FILTER, 0, "setsockopt(SO_DETACH_FILTER)");
    }
  }
  U32 const rcvBuf = bit(IpSocketOptions::ipRcvBuf);
  if (changed & rcvBuf) {
    // Forced to 0 the kernel applies its minimum, not its default.
    if (newOptions & rcvBuf)
      setIntOption(s, SOL_SOCKET, SO_RCVBUFFORCE, int(rxBuf_), "setsockopt(SO_RCVBUFFIRCE)");
    else
      setIntOption(s, SOL_SOCKET, SO_RCVBUFFORCE, 0, "setsockopt(SO_RCVBUFFORCE)");
  }
  U32 const transparent = bit(IpSocketOptions::ipTransparent);
  if (changed & transparent)
    setIntOption(s, IPPROTO_IP, IP_TRANSPARENT, (newOptions & transparent) ? 1 : 0, "setsockopt(IP_TRANSPARENT)");
  attrIs(options_, newOptions);
  // Last: the program's observers, told of each instruction removed, may reconfigure or
  // disable the module, which then finds the socket as the options say.
  if ((changed & filter) && !(newOptions & filter)) rxFilterDelAll();
}

void IpSocketPam::ipPktOptionChanged(IpPktOption o) {
  if (enabled_) setIpPktOptions(fd());
  ipPktOptionNotify(o);
}

// Two bytes of the four-byte Router Alert option: the kernel pads the option block with
// zeros to a multiple of four, which completes it (type 148, length 4, value 0).
void IpSocketPam::setIpPktOptions(int s) const {
  static U8 const routerAlert[] = {0x94, 0x04};
  int const r = ipPktOption(IpPktOption::ipPktRouterAlert)
                    ? ::setsockopt(s, IPPROTO_IP, IP_OPTIONS, routerAlert, sizeof routerAlert)
                    : ::setsockopt(s, IPPROTO_IP, IP_OPTIONS, nullptr, 0);
  if (r != 0) KTRACE(trace, 2, "<unknown>", name() << ": Error while setting socket option " << std::strerror(errno));
}

void IpSocketPam::txTOSIs(IpDscp tos) {
  if (!attrIs(txTOS_, tos)) return;
  handleTxTos();
  notify(txTOSId, &NotifieeConst::onTxTOS);
}

void IpSocketPam::handleTxTos() const {
  KTRACE(trace, 8, "<unknown>", name() << ": void Orvan::IpSocketPam::handleTxTos() const");
  if (!enabled_) return;
  KTRACE(trace, 8, "<unknown>", name() << ": TOS=" << U32(txTOS_));
  setTos(fd(), txTOS_);
}

void IpSocketPam::txTTLIs(IpTtl ttl) {
  if (!attrIs(txTTL_, ttl)) return;
  handleTxTtl();
  notify(txTTLId, &NotifieeConst::onTxTTL);
}

void IpSocketPam::handleTxTtl() const {
  KTRACE(trace, 8, "<unknown>", name() << ": void Orvan::IpSocketPam::handleTxTtl() const");
  if (!enabled_) return;
  KTRACE(trace, 8, "<unknown>", name() << ": Set TTL=" << U32(txTTL_.value()));
  setIntOption(fd(), IPPROTO_IP, IP_TTL, txTTL_.value(), "setsockopt(IP_TTL)");
}

// Asked of the module's own socket, so in the module's namespace whatever namespace the
// calling thread is in. A name the kernel would read differently (too long, or with a zero
// byte in it) names no interface.
U32 IpSocketPam::ifIndexOf(Kel::String8 const& name) const noexcept {
  ifreq ifr{};
  if (name.size() >= sizeof ifr.ifr_name || name.find('\0') != Kel::String8::npos) return 0;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  return ::ioctl(fd(), SIOCGIFINDEX, &ifr) == 0 ? U32(ifr.ifr_ifindex) : 0;
}

void IpSocketPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  KEL_ASSERT_TEXT(pkt, "pkt != __null");
  KTRACE(trace, 8, "<unknown>", name() << ": " << txSig << "Sending pkt of size " << pkt->bytes());
  KEL_ASSERT(enabled());
  // The one-shot settings are cleared below, and their observers may drop or disable the
  // module: a disabled one sends nothing.
  Kel::Keep const keep(this);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = txDstIpAddr_.valueNbo();
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;

  if (!txIfName_.empty() && txIfIndex_ == 0) {
    KTRACE(trace, 8, "<unknown>", name() << ": Tx IfName set to " << txIfName_);
    txIfIndexIs(ifIndexOf(txIfName_));
    if (!enabled_) return;
    if (txIfIndex_ == 0) KTRACE(trace, 3, "<unknown>", name() << ": Invalid txIfName supplied.");
  }
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  if (txIfIndex_ != 0 || txSrcIpAddr_ != IpAddr()) {
    KTRACE(trace, 8, "<unknown>", name() << ": IP_PKTINFO option set");
    in_pktinfo info{};
    if (txIfIndex_ != 0) {
      info.ipi_ifindex = int(txIfIndex_);
      KTRACE(trace, 8, "<unknown>", name() << ": Transmitting packet through ifindex " << txIfIndex_);
      txIfIndexIs(0);
      txIfNameIs(Kel::String8());
      if (!enabled_) return;
    }
    if (txSrcIpAddr_ != IpAddr()) {
      KTRACE(trace, 8, "<unknown>", name() << ": Overriding source ip Address " << txSrcIpAddr_);
      info.ipi_spec_dst.s_addr = txSrcIpAddr_.valueNbo();
      txSrcIpAddrIs(IpAddr());
      if (!enabled_) return;
    }
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* const c = CMSG_FIRSTHDR(&msg);
    c->cmsg_len = CMSG_LEN(sizeof info);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // Taken last: an observer of the settings above may have changed the packet's segments.
  msg.msg_iov = pkt->ioVec();
  msg.msg_iovlen = pkt->numIovecs();
  KTRACE(trace, 8, "<unknown>", name() << ": sendmsg( ) with flags : " << txFlags_);
  if (::sendmsg(fd(), &msg, txFlags_) < 0) {
    int const e = errno;
    KTRACE(trace, 2, "<unknown>", name() << ": sendmsg failed with " << e << " (" << std::strerror(e) << ") ");
    txErrorsInc(1);
    return;
  }
  txPktCountInc(1);
}

// Reads what the error queue holds, at most a bound a call (the socket stays ready for the
// rest), each traced with what it says. The number read.
U32 IpSocketPam::doReadErrorQueue() {
  constexpr U32 maxPerCall = 64;
  U32 read = 0;
  for (; read < maxPerCall; ++read) {
    sockaddr_in dst{};
    char data[64];  // the head of the offending datagram, which nobody reads
    iovec v{data, sizeof data};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))] = {};
    msghdr msg = receiveMessage(&dst, &v, 1, control);
    if (::recvmsg(fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    IpQueuedError const q = ipQueuedErrorOf(control, std::min<size_t>(msg.msg_controllen, sizeof control));
    if (!q.valid) {
      KTRACE(trace, 2, "<unknown>", name() << ": error queue: a message without its error");
      continue;
    }
    KTRACE(trace, 2, "<unknown>",
           name() << ": error queue: " << std::strerror(int(q.err)) << ", origin " << originText(q.origin) << ", type "
                  << U32(q.type) << ", code " << U32(q.code) << ", offender " << q.offender << ", for "
                  << IpAddr::fromNbo(dst.sin_addr.s_addr));
  }
  return read;
}

void IpSocketPam::doGetRxPkt() {
  KTRACE(trace, 8, "<unknown>", name() << ": " << rxSig);
  if (!enabled_) {
    KTRACE(trace, 3, "<unknown>", name() << ": IpSocketPam not enabled. Aborting action");
    return;
  }
  Kel::Ptr<Pkt> const pkt = globalPktManager()->newPkt();
  if (!pkt) {
    KTRACE(trace, 2, "<unknown>", name() << ": Failed to obtain new packet object");
    return;
  }
  // Any Ethernet-device module may have shrunk the process's buffer size below the window.
  U32 const window = maxRxPktData_;
  pkt->sharedBufferMinIs(window);  // a fresh packet: no bytes to keep
  pkt->newSharedHeadData(window);

  sockaddr_in from{};
  alignas(cmsghdr) unsigned char control[ipRxControlBytes] = {};
  msghdr msg = receiveMessage(&from, pkt->ioVec(), pkt->numIovecs(), control);
  ssize_t const got = ::recvmsg(fd(), &msg, rxFlags_);
  if (got < 0) {
    int const e = errno;
    // The kernel keeps a socket with queued errors ready until they are read, and reports
    // the first of them once more as this failure: they are what is counted.
    if (U32 const queued = (options_ & bit(IpSocketOptions::ipRecvErr)) ? doReadErrorQueue() : 0) {
      rxErrorsInc(queued);
      return;
    }
    if (e != EAGAIN)
      KTRACE(trace, 2, "<unknown>", name() << ": recvmsg failed with " << e << " (" << std::strerror(e) << ") ");
    rxErrorsInc(1);
    return;
  }
  KTRACE(trace, 8, "<unknown>", name() << ": Received packet of size " << got);
  // With MSG_TRUNC the kernel reports a longer datagram's whole length.
  U32 const n = U32(std::min<size_t>(size_t(got), window));

  // Each rx attribute's observers may disable the module (rxPkt holds it): the datagram then
  // stops there, undelivered.
  rxSrcIpAddrIs(IpAddr::fromNbo(from.sin_addr.s_addr));
  if (!enabled_) return;
  KTRACE(trace, 8, "<unknown>", name() << ": Source IP address is " << rxSrcIpAddr_);
  IpRxControl const c = ipRxControlOf(control, std::min<size_t>(msg.msg_controllen, sizeof control));
  if (c.hasPktInfo) {
    rxIfIndexIs(c.ifIndex);
    if (!enabled_) return;
    rxDstIpAddrIs(c.dstIpAddr);
    if (!enabled_) return;
    if (rxIfIndex_ == 0)
      KTRACE(trace, 2, "<unknown>", name() << ": recvmsg failed to retrieve ifindex");
    else
      KTRACE(trace, 8, "<unknown>",
             name() << ": Packet arrived on interface index " << rxIfIndex_ << " with destination IP of "
                    << rxDstIpAddr_);
  }
  if (c.hasTtl) {
    rxTTLIs(c.ttl);
    if (!enabled_) return;
    KTRACE(trace, 8, "<unknown>", name() << ": TTL of received packet is 0x" << std::hex << U32(rxTTL_));
  }
  if (c.hasTos) {
    rxTOSIs(c.tos);
    if (!enabled_) return;
    KTRACE(trace, 8, "<unknown>", name() << ": TOS of received packet is 0x" << std::hex << U32(rxTOS_));
  }
  if (c.hasOrigDst) {
    rxOrigDstIpAddrIs(c.origDstIpAddr);
    if (!enabled_) return;
    KTRACE(trace, 8, "<unknown>", name() << ": Original destination IP is " << rxOrigDstIpAddr_);
  }
  rxPktCountInc(1);
  if (!enabled_) return;
  if (n == 0) {
    KTRACE(trace, 2, "<unknown>", name() << ": Discarding empty packet");
    return;
  }
  pkt->delSharedTailData(window - n);
  rxPktHolderIs(pkt);
}

}  // namespace Orvan
