#include <Orvan/EthDevPam.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/Trace.h>
#include <Orvan/DeferClose.h>
#include <Orvan/NetnsUtils.h>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace Orvan {

namespace {

Kel::TraceHandle const trace("EthDevPam");
char const* const who = "<unknown>";

Kel::TypeInfo const ethDevPamType("Orvan::EthDevPam", &EthDevPamBase::typeInfo(),
                                  {{"deviceName", EthDevPam::deviceNameId},
                                   {"ifIndex", EthDevPam::ifIndexId},
                                   {"defaultNsName", EthDevPam::defaultNsNameId},
                                   {"netNs", EthDevPam::netNsId},
                                   {"nonBlocking", EthDevPam::nonBlockingId},
                                   {"allMulticast", EthDevPam::allMulticastId},
                                   {"broadcast", EthDevPam::broadcastId},
                                   {"sockRcvBuf", EthDevPam::sockRcvBufId},
                                   {"sockPrio", EthDevPam::sockPrioId},
                                   {"pktReuse", EthDevPam::pktReuseId},
                                   {"savedPkt", EthDevPam::savedPktId},
                                   {"perIntfSocket", EthDevPam::perIntfSocketId},
                                   {"separateDot1QHdr", EthDevPam::separateDot1QHdrId},
                                   {"enabled", EthDevPam::enabledId},
                                   {"createKelFileDescOnEnabled", EthDevPam::createKelFileDescOnEnabledId},
                                   {"kelFileDescDesired", EthDevPam::kelFileDescDesiredId},
                                   {"sd", EthDevPam::sdId},
                                   {"fileDesc", EthDevPam::fileDescId},
                                   {"fdSm", EthDevPam::fdSmId},
                                   {"mmsgInitialized", EthDevPam::mmsgInitializedId},
                                   {"socketReadLimit", EthDevPam::socketReadLimitId},
                                   {"handleKelFileDescDesired", EthDevPam::handleKelFileDescDesiredId},
                                   {"hasDataOnSocket", EthDevPam::hasDataOnSocketId},
                                   {"rxPktBulk", EthDevPam::rxPktBulkId},
                                   {"doGetBulkRxPkt", EthDevPam::doGetBulkRxPktId},
                                   {"setAuxData", EthDevPam::setAuxDataId},
                                   {"setMcastOptions", EthDevPam::setMcastOptionsId},
                                   {"handleFilterProgram", EthDevPam::handleFilterProgramId}});

static_assert(EthDevPam::addMembership == PACKET_ADD_MEMBERSHIP);
static_assert(EthDevPam::dropMembership == PACKET_DROP_MEMBERSHIP);
static_assert(sizeof(sockaddr_ll) == 20 && sizeof(packet_mreq) == 16);
static_assert(sizeof(mmsghdr) == 64);

// Room for exactly the auxiliary data: the kernel cuts a message that does not fit.
constexpr size_t auxControlBytes = CMSG_SPACE(sizeof(tpacket_auxdata));
static_assert(auxControlBytes == 40 && CMSG_LEN(sizeof(tpacket_auxdata)) == 36);

// The bulk receive's arrays, shared by every module of the process. Sound only because one
// bulk receive, its system call and the reading of its results, ends before the next
// starts on the one event-loop thread; every call sets every field it hands the kernel.
struct BulkRx {
  mmsghdr msgs[EthDevPam::socketReadLimitMax];
  sockaddr_ll names[EthDevPam::socketReadLimitMax];
  alignas(cmsghdr) U8 controls[EthDevPam::socketReadLimitMax][auxControlBytes];
};
BulkRx bulkRx;

constexpr U16 dot1QTpid = 0x8100;
constexpr U32 macAddressBytes = 12;

struct ErrnoText {
  int e;
};
std::ostream& operator<<(std::ostream& os, ErrnoText t) { return os << t.e << " (" << std::strerror(t.e) << ")"; }

// A socket of the module's own that a failed set-up step opened: its close cannot fail.
void closeOpened(int fd) {
  int const r = ::close(fd);
  KEL_ASSERT(r == 0);
}

[[noreturn]] void setupFailed(int e) { throw Kel::ErrnoException(e, ""); }

// This host's own transmission, which a socket bound to all protocols sees too.
bool outgoing(msghdr const& msg) noexcept {
  return msg.msg_namelen > offsetof(sockaddr_ll, sll_pkttype) &&
         static_cast<sockaddr_ll const*>(msg.msg_name)->sll_pkttype == PACKET_OUTGOING;
}

// 0, or errno; the caller traces the failure. Detaching from a socket that has no filter
// leaves it as wanted: the kernel's ENOENT is no failure.
int attachOrDetachFilter(int sd, SockFilterProgram const& program) {
  bool const attach = program.len() != 0;
  int const zero = 0;
  int const r = attach ? ::setsockopt(sd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(sock_fprog))
                       : ::setsockopt(sd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero);
  if (r == 0 || (!attach && errno == ENOENT)) return 0;
  return errno;
}

char const* filterFailedText(SockFilterProgram const& program) {
  return program.len() != 0 ? "Failed to attach filter, errno: " : "Failed to detach filter, errno: ";
}

bool fabricPresent() {
  struct stat st;
  return ::lstat("/sys/class/net/fabric", &st) == 0;
}

// The EtherType a per-interface socket is bound to; the platform fixes the table.
U16 bindProtocol(U16 p, bool tapOrVeth, bool maDevice) {
  switch (p) {
    case 0x0800:
    case 0x0806:
    case 0x86DD:
      return p;
    default:
      break;
  }
  bool const fabric = fabricPresent();
  switch (p) {
    case 0x002D:
      return tapOrVeth ? 0x8130 : p;
    case 0x002E:
      return tapOrVeth ? 0x8134 : p;
    case 0x0031:
      return tapOrVeth ? 0x8131 : p;
    case 0x0032:
      return tapOrVeth ? 0x8132 : p;
    case 0x0036:
      return tapOrVeth ? 0x8133 : p;
    case 0x0037:
    case 0x0038:
    case 0x1002:
    case 0x1033:
    case 0x1034:
    case 0x1040:
    case 0x8847:
      return p;
    default:
      if (!fabric) return p;
      return tapOrVeth || maDevice ? 0x0003 : 0x002A;
  }
}

int membershipIs(int sd, U32 ifIndex, int optname, U16 type, EthAddr const& addr) {
  packet_mreq mr{};
  mr.mr_ifindex = int(ifIndex);
  mr.mr_type = type;
  mr.mr_alen = EthAddr::size;
  addr.copyToBuffer(mr.mr_address);
  return ::setsockopt(sd, SOL_PACKET, optname, &mr, sizeof mr);
}


}  // namespace

// --- Free functions -----------------------------------------------------------------------

bool isTapOrVethDev(ifreq& request, int sd) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sd, SIOCETHTOOL, &request) != 0) {
    int const e = errno;
    KTRACE(trace, 0, who, "EthDevPam::enabled failed to get driver, errno: " << e);
    return false;
  }
  std::string_view const driver(info.driver, ::strnlen(info.driver, sizeof info.driver));
  return driver == "tun" || driver == "veth";
}

RxVlanTag rxVlanTag(msghdr const& msg) noexcept {
  msghdr& m = const_cast<msghdr&>(msg);  // the macros only read it
  U8 const* const end = static_cast<U8 const*>(msg.msg_control) + msg.msg_controllen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    // A message cut by the kernel, or a length running past the bytes held, ends the walk.
    if (c->cmsg_len < sizeof(cmsghdr) || c->cmsg_len > size_t(end - reinterpret_cast<U8 const*>(c))) break;
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
        c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
      continue;
    tpacket_auxdata aux;
    std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
    if (!(aux.tp_status & TP_STATUS_VLAN_VALID)) continue;
    return {true, aux.tp_vlan_tci, (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : dot1QTpid};
  }
  return {};
}

U32 vlanTaggedIoVec(Pkt const& pkt, U8 const (&tag)[4], iovec (&out)[taggedIoVecMax]) noexcept {
  iovec const* const seg = pkt.ioVec();
  U32 const segs = pkt.numIovecs();
  bool tagged = pkt.bytes() < macAddressBytes;  // too short: goes untagged
  U32 before = macAddressBytes;                 // frame bytes still to go ahead of the tag
  U32 n = 0;
  for (U32 i = 0; i < segs; ++i) {
    auto* base = static_cast<U8*>(seg[i].iov_base);
    size_t len = seg[i].iov_len;
    if (len == 0) continue;
    if (!tagged && len >= before) {
      out[n++] = {base, before};
      out[n++] = {const_cast<U8*>(tag), sizeof tag};
      tagged = true;
      base += before;
      len -= before;
      if (len == 0) continue;
    } else if (!tagged) {
      before -= U32(len);
    }
    out[n++] = {base, len};
  }
  return n;
}

// --- EthDevPam: attributes ----------------------------------------------------------------

Kel::TypeInfo const& EthDevPam::typeInfo() { return ethDevPamType; }
Kel::TypeInfo const& EthDevPam::fwkType() const { return ethDevPamType; }

Kel::Ptr<EthDevPam> ethDevPamFactory(Kel::String8 const& deviceName) { return new EthDevPam(deviceName); }

EthDevPam::EthDevPam(Kel::String8 const& deviceName)
    : EthDevPamBase(Kel::Name()), deviceName_(deviceName), netNs_(NamespaceName::defaultNamespace()) {}

EthDevPam::~EthDevPam() {
  // The activity watches sd, which is closed here or belongs to the bundle's owner.
  fd_.releaseSilently();
  if (enabled_ && inUse_.ownSocket) deferClose(inUse_.sd);
}

void EthDevPam::ifIndexIs(U32 i) { attrNotifyIs(ifIndex_, i, ifIndexId, &NotifieeConst::onIfIndex); }
void EthDevPam::netNsIs(NamespaceName const& ns) { attrNotifyIs(netNs_, ns, netNsId, &NotifieeConst::onNetNs); }
void EthDevPam::nonBlockingIs(bool b) { attrNotifyIs(nonBlocking_, b, nonBlockingId, &NotifieeConst::onNonBlocking); }
void EthDevPam::allMulticastIs(bool b) {
  attrNotifyIs(allMulticast_, b, allMulticastId, &NotifieeConst::onAllMulticast);
}
void EthDevPam::broadcastIs(bool b) { attrNotifyIs(broadcast_, b, broadcastId, &NotifieeConst::onBroadcast); }
void EthDevPam::sockRcvBufIs(U32 n) { attrNotifyIs(sockRcvBuf_, n, sockRcvBufId, &NotifieeConst::onSockRcvBuf); }
void EthDevPam::sockPrioIs(U32 p) {
  if (p > 15) throw Kel::RangeException("EthDevPam::sockPrio < 0 or > 15 not allowed");
  attrNotifyIs(sockPrio_, p, sockPrioId, &NotifieeConst::onSockPrio);
}
void EthDevPam::pktReuseIs(bool b) { attrNotifyIs(pktReuse_, b, pktReuseId, &NotifieeConst::onPktReuse); }
void EthDevPam::savedPktIs(Kel::Ptr<Pkt> const& pkt) {
  attrNotifyIs(savedPkt_, pkt, savedPktId, &NotifieeConst::onSavedPkt);
}
void EthDevPam::perIntfSocketIs(bool b) {
  attrNotifyIs(perIntfSocket_, b, perIntfSocketId, &NotifieeConst::onPerIntfSocket);
}
void EthDevPam::separateDot1QHdrIs(bool b) {
  attrNotifyIs(separateDot1QHdr_, b, separateDot1QHdrId, &NotifieeConst::onSeparateDot1QHdr);
}
void EthDevPam::createKelFileDescOnEnabledIs(bool b) {
  attrNotifyIs(createKelFileDescOnEnabled_, b, createKelFileDescOnEnabledId,
               &NotifieeConst::onCreateKelFileDescOnEnabled);
}
void EthDevPam::kelFileDescDesiredIs(bool b) {
  if (!attrIs(kelFileDescDesired_, b)) return;
  // The activity's first reports run inside: their reactors may drop or disable the module,
  // and a disable has changed the wish and told its observers itself.
  Kel::Keep const keep(this);
  handleKelFileDescDesired();
  if (kelFileDescDesired_ == b) notify(kelFileDescDesiredId, &NotifieeConst::onKelFileDescDesired);
}
void EthDevPam::sdIs(S32 fd) { attrNotifyIs(sd_, fd, sdId, &NotifieeConst::onSd); }
void EthDevPam::mmsgInitializedIs(bool b) {
  attrNotifyIs(mmsgInitialized_, b, mmsgInitializedId, &NotifieeConst::onMmsgInitialized);
}
void EthDevPam::socketReadLimitIs(S32 n) {
  if (n < 1 || n > socketReadLimitMax) throw Kel::RangeException("EthDevPam::socketReadLimit < 1 or > 64 not allowed");
  attrNotifyIs(socketReadLimit_, n, socketReadLimitId, &NotifieeConst::onSocketReadLimit);
}
void EthDevPam::enabledStore(bool b) { attrNotifyIs(enabled_, b, enabledId, &NotifieeConst::onEnabled); }

Kel::Ptr<Kel::FileDescriptor> EthDevPam::fileDescIs(Kel::Name const& name) { return fd_.fileDescIs(name); }
Kel::Ptr<Kel::FileDescriptor> EthDevPam::fileDescNew(Kel::Name const& name) { return fd_.fileDescNew(name); }
Kel::Ptr<Kel::FileDescriptor> EthDevPam::fileDescDel() { return fd_.fileDescDel(); }

void EthDevPam::filterProgramIs(SockFilterProgram const& p) {
  if (!filterProgramStored(p)) return;
  handleFilterProgram();
  filterProgramNotify();
}

// --- EthDevPam: enable and disable --------------------------------------------------------

void EthDevPam::enabledIs(bool b) {
  if (b == enabled_) return;
  // The socket's first reports and the observers of each step may drop or disable the module.
  Kel::Keep const keep(this);
  if (!b) {
    doDisable();
    return;
  }
  KEL_ASSERT_TEXT(!deviceName_.empty(), "!deviceName().empty()");
  // Management devices always have a socket of their own.
  if (deviceName_.starts_with("ma") && !perIntfSocket_) perIntfSocketIs(true);
  inUse_ = InUse();
  inUse_.ownSocket = perIntfSocket_;
  if (inUse_.ownSocket)
    doEnablePerIntfSocket();
  else
    doEnableCommonSocket();
}

void EthDevPam::doEnableCommonSocket() {
  KTRACE(trace, 0, who, "EthDevPam::running as common socket ");
  KEL_ASSERT_TEXT(ifIndex_ != 0, "ifIndex()");
  inUse_ = {false, sd_, ifIndex_, listenAddr(), allMulticast_};
  memberships(inUse_, addMembership);
  try {
    if (separateDot1QHdr_) setAuxData(inUse_.sd, true);
  } catch (...) {
    // The owner's socket keeps no membership of a module that is not enabled.
    try {
      memberships(inUse_, dropMembership);
    } catch (Kel::ErrnoException const&) {
    }
    throw;
  }
  // Enabled, quietly, before the activity's first reports, so that a reactor's disable there
  // takes effect; the observers hear of it once the module stands.
  attrIs(enabled_, true);
  if (createKelFileDescOnEnabled_) {
    try {
      kelFileDescDesiredIs(true);
    } catch (...) {
      kelFileDescDesiredIs(false);
      try {
        memberships(inUse_, dropMembership);
      } catch (Kel::ErrnoException const&) {
      }
      attrIs(enabled_, false);
      throw;
    }
    if (!enabled_) return;
  }
  notify(enabledId, &NotifieeConst::onEnabled);
}

void EthDevPam::doEnablePerIntfSocket() {
  KEL_ASSERT_TEXT(!fileDesc(), "fileDesc() == 0");
  auxData_ = false;
  seesOutgoing_ = false;
  int const fd = socketAt(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, socketProtocol, netNs_.cStr());
  if (fd < 0) {
    int const e = errno;
    KTRACE(trace, 0, who, "EthDevPam::enabled failed to create socket, errno: " << e);
    setupFailed(e);
  }
  inUse_.sd = fd;
  // Every step that fails from here ends the same way: the socket closed, the step traced,
  // errno alone thrown.
  auto const failed = [fd](char const* text, int e, std::string const& detail = {}) {
    closeOpened(fd);
    KTRACE(trace, 0, who, text << e << detail);
    setupFailed(e);
  };
  if (separateDot1QHdr_) setAuxData(fd, true);
  if (sockRcvBuf_ != 0) {
    int const n = int(sockRcvBuf_);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n) != 0)
      failed("EthDevPam::enabled failed to set RCVBUF size, errno: ", errno);
  }
  if (sockPrio_ != 0) {
    int const prio = int(sockPrio_);
    if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0)
      failed("EthDevPam::enabled failed to set PRIORITY, errno: ", errno, " priority: " + std::to_string(sockPrio_));
  }
  if (filterProgram().len() != 0) {
    if (int const e = attachOrDetachFilter(fd, filterProgram())) failed(filterFailedText(filterProgram()), e);
  }

  // The kernel would cut a longer name to 15 bytes and bind another device.
  if (deviceName_.size() >= IFNAMSIZ) failed("EthDevPam::enabled failed to get ifindex, errno: ", EINVAL);
  ifreq request{};
  std::memcpy(request.ifr_name, deviceName_.data(), deviceName_.size());
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) failed("EthDevPam::enabled failed to get ifindex, errno: ", errno);
  int const index = request.ifr_ifindex;
  std::memcpy(request.ifr_name, deviceName_.data(), deviceName_.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) failed("EthDevPam::enabled failed to get ifhwaddr, errno: ", errno);
  U8 mac[EthAddr::size];
  std::memcpy(mac, request.ifr_hwaddr.sa_data, sizeof mac);

  KTRACE(trace, 3, who, "EthDevPam::enabled ethProtocol is " << ethProtocol());
  bool const tapOrVeth = isTapOrVethDev(request, fd);
  U16 const protocol = bindProtocol(ethProtocol(), tapOrVeth, deviceName_.starts_with("ma"));
  KTRACE(trace, 3, who, "EthDevPam::resulting ethProtocol is " << protocol);

  sockaddr_ll local{};
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(protocol);
  local.sll_ifindex = index;
  local.sll_hatype = ARPHRD_ETHER;
  local.sll_halen = EthAddr::size;
  std::memcpy(local.sll_addr, mac, sizeof mac);
  if (::bind(fd, reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
    failed("EthDevPam::enabled failed to bind, errno: ", errno);

  inUse_ = {true, fd, U32(index), listenAddr(), allMulticast_};
  memberships(inUse_, addMembership);
  if (broadcast_) {
    int const on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      failed("EthDevPam::enabled failed to set broadcast flag, errno: ", errno);
  }
  seesOutgoing_ = protocol == ETH_P_ALL;
  // Enabled, quietly, before anyone hears of the socket, so that a reactor's disable at sd or
  // at the activity's first reports closes it; the observers hear of it once the module stands.
  attrIs(enabled_, true);
  sdIs(fd);
  if (!enabled_ || sd_ != fd) return;
  if (createKelFileDescOnEnabled_) {
    try {
      kelFileDescDesiredIs(true);
    } catch (...) {
      kelFileDescDesiredIs(false);
      closeOpened(fd);
      attrIs(enabled_, false);
      throw;
    }
    if (!enabled_ || sd_ != fd) return;
  }
  notify(enabledId, &NotifieeConst::onEnabled);
}

// Disabled, quietly, before anyone hears of it: a reactor that enables the module again from
// a notification below opens anew, and the socket closed is the one this call found.
void EthDevPam::doDisable() {
  InUse const was = inUse_;
  if (was.ownSocket) {
    KTRACE(trace, 1, who, "Closing filedesc " << was.sd << " for " << deviceName_);
    attrIs(enabled_, false);
    // The activity lets the socket go before the closer thread may close it.
    kelFileDescDesiredIs(false);
    deferClose(was.sd);
  } else {
    memberships(was, dropMembership);
    attrIs(enabled_, false);
    kelFileDescDesiredIs(false);
  }
  if (!enabled_) notify(enabledId, &NotifieeConst::onEnabled);
}

void EthDevPam::setMcastOptions(S32 sd, U32 ifIndex, S32 optname) {
  memberships({inUse_.ownSocket, sd, ifIndex, listenAddr(), allMulticast_}, optname);
}

void EthDevPam::memberships(InUse const& m, S32 optname) {
  if (optname != addMembership && optname != dropMembership) return;
  char const* const word = optname == addMembership ? "add" : "drop";
  S32 const sd = m.sd;
  U32 const ifIndex = m.ifIndex;
  auto failed = [&](char const* what, char const* rest) {
    int const e = errno;
    if (m.ownSocket) closeOpened(sd);
    KTRACE(trace, 0, who, what << word << rest << e);
    setupFailed(e);
  };
  if (m.listenAddr != EthAddr()) {
    int const r = membershipIs(sd, ifIndex, optname, PACKET_MR_MULTICAST, m.listenAddr);
    if (r != 0) failed("EthDevPam::enabled failed to ", " mcast addr, errno: ");
    KTRACE(trace, 0, who, "EthDevPam:: " << word << " membership for sd:" << sd << " ifindex:" << ifIndex << " ret:" << r);
  }
  if (m.allMulticast) {
    int const r = membershipIs(sd, ifIndex, optname, PACKET_MR_ALLMULTI, EthAddr());
    if (r != 0) failed("EthDevPamBundle::enabled failed to ", " all mcast, errno: ");
    KTRACE(trace, 0, who, "EthDevPam:: " << word << " all multicast for sd:" << sd << " ifindex:" << ifIndex << " ret:" << r);
  }
}

void EthDevPam::setAuxData(S32 sd, bool on) {
  KEL_ASSERT(sd >= 0);
  KTRACE(trace, 8, who, "EthDevPam::setAuxData setting PACKET_AUXDATA to " << on);
  int const v = on;
  if (::setsockopt(sd, SOL_PACKET, PACKET_AUXDATA, &v, sizeof v) == 0) {
    if (inUse_.ownSocket && (sd == inUse_.sd || !enabled_)) auxData_ = on;
    return;
  }
  int const e = errno;
  if (inUse_.ownSocket) closeOpened(sd);
  KTRACE(trace, 0, who, "EthDevPam::setAuxData failed to set PACKET_AUXDATA, errno: " << e);
  setupFailed(e);
}

void EthDevPam::handleFilterProgram() {
  if (!enabled_ || !inUse_.ownSocket) return;
  // The owner's writing sd of an enabled module with a socket of its own breaks a precondition,
  // though the socket the enable opened is the one filtered.
  if (sd_ < 0) Kel::assertFailed(__FILE__, __LINE__, __func__, ("Socket descriptor isn't created for " + deviceName_).c_str());
  S32 const sd = inUse_.sd;
  SockFilterProgram const program = filterProgram();
  if (int const e = attachOrDetachFilter(sd, program)) {
    KTRACE(trace, 0, who, filterFailedText(program) << e);
    // The socket is closed and the module disabled: its number is never used again.
    kelFileDescDesiredIs(false);
    closeOpened(sd);
    enabledStore(false);
    setupFailed(e);
  }
  KTRACE(trace, 6, who,
         (program.len() ? "Applied" : "Detached") << " filter on socket " << "descriptor " << sd << " of " << deviceName_);
}

void EthDevPam::handleKelFileDescDesired() {
  if (!socketOwned()) return;
  S32 const socket = enabled_ ? inUse_.sd : sd_;
  KTRACE(trace, 3, who,
         (kelFileDescDesired_ ? "Creating" : "Deleting") << " Kel::FileDescriptor for " << socket << " on " << deviceName_);
  // The activity never closes sd: whoever disables the module does.
  auto const keepOpen = [](int) {};
  if (!kelFileDescDesired_) {
    fd_.release(keepOpen);
    return;
  }
  // Wanted later than the enable: what queued meanwhile is stale.
  if (nonBlocking_ && !createKelFileDescOnEnabled_) {
    do {
      rxPktHolderIs(nullptr);
      doGetRxPkt();
    } while (rxPktHolder());
    // The reads' observers may have disabled the module or let its socket go.
    if (!kelFileDescDesired_ || (enabled_ ? inUse_.sd : sd_) != socket) return;
  }
  if (Kel::Ptr<Kel::FileDescriptor> const activity = fd_.attach(socket, deviceName_, {nonBlocking_, true}, keepOpen))
    fd_.start(activity);
}

bool EthDevPam::hasDataOnSocket() const {
  KTRACE(trace, 8, who, "bool Orvan::EthDevPam::hasDataOnSocket() const" << " on " << deviceName_);
  if (!enabled_) return false;
  int queued = 0;
  if (::ioctl(inUse_.sd, FIONREAD, &queued) != 0) {
    int const e = errno;
    KTRACE(trace, 2, who, "ioctl failed for " << deviceName_ << " with errno " << ErrnoText{e});
    return false;
  }
  if (queued <= 0) return false;
  KTRACE(trace, 3, who, "   " << deviceName_ << " has " << queued << " bytes on socket queue");
  return true;
}

// --- EthDevPam: receive and transmit ------------------------------------------------------

// Private data from an earlier use would take the frame's first bytes; a buffer too small
// for this module's frames is replaced. The frame then goes into the last maxRxPktData bytes
// of the buffer, what lies in front of them left free.
void EthDevPam::rxPktPrepare(Pkt& pkt) const {
  if (U32 const p = pkt.privateBufferBytes()) pkt.delPrivateHeadData(p);
  pkt.sharedBufferMinIs(rxBufferSize());
  pkt.resetSharedData();
  pkt.newSharedHeadData(maxRxPktData());
}

void EthDevPam::tagAndTrim(Pkt& pkt, msghdr const& msg, U32 received) const {
  RxVlanTag const tag = rxVlanTag(msg);
  if (tag.present) pkt.newSeparateVlanTag(tag.tci, tag.tpid);
  // The kernel copies no more than the window it was given.
  pkt.delSharedTailData(maxRxPktData() - std::min(received, maxRxPktData()));
}

void EthDevPam::doGetRxPkt() {
  if (!enabled_ || !inUse_.ownSocket) return;
  Kel::Ptr<Pkt> pkt;
  if (pktReuse_) {
    if (!savedPkt_) savedPktIs(globalPktManager()->newPkt());
    pkt = savedPkt_;
  } else {
    pkt = globalPktManager()->newPkt();
  }
  if (!pkt) return;
  rxPktPrepare(*pkt);

  sockaddr_ll from{};
  alignas(cmsghdr) U8 control[auxControlBytes];
  msghdr msg{};
  if (seesOutgoing_) {
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
  }
  msg.msg_iov = pkt->ioVec();
  msg.msg_iovlen = pkt->numIovecs();
  ssize_t n;
  if (auxData_ || msg.msg_iovlen != 1) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(inUse_.sd, &msg, MSG_DONTWAIT);
  } else {
    // Nothing can come beside the frame: recvfrom costs the kernel less than a message.
    n = ::recvfrom(inUse_.sd, msg.msg_iov->iov_base, msg.msg_iov->iov_len, MSG_DONTWAIT,
                   static_cast<sockaddr*>(msg.msg_name), seesOutgoing_ ? &msg.msg_namelen : nullptr);
  }
  if (n < 0) {
    int const e = errno;
    if (e == EAGAIN) return;
    KTRACE(trace, 2, who, "recvmsg failed for " << deviceName_ << " with errno " << ErrnoText{e});
    rxErrorsInc(1);
    return;
  }
  tagAndTrim(*pkt, msg, U32(n));
  if (outgoing(msg)) {
    KTRACE(trace, 3, who, "Ignoring outgoing packet received on " << deviceName_);
    return;
  }
  rxPktHolderIs(pkt);
}

S32 EthDevPam::rxPktBulk() const { return const_cast<EthDevPam*>(this)->doGetBulkRxPkt(); }

S32 EthDevPam::doGetBulkRxPkt() {
  if (!enabled_ || !inUse_.ownSocket) return 0;
  U32 const limit = U32(socketReadLimit_);
  if (!mmsgInitialized_) {
    for (U32 i = 0; i < limit; ++i) {
      if (pktReuse_) {
        if (!savedPacket(U16(i))) return 0;
      } else {
        savedPacketIs(U16(i), globalPktManager()->newPkt());
      }
    }
    mmsgInitializedIs(true);
  }
  for (U32 i = 0; i < limit; ++i)
    if (!savedPacket(U16(i))) return 0;
  // No user code runs from here until the results are read: the slots' packets stay put.
  for (U32 i = 0; i < limit; ++i) {
    Pkt* const pkt = savedPacket(U16(i)).ptr();
    rxPktPrepare(*pkt);
    msghdr& h = bulkRx.msgs[i].msg_hdr;
    h.msg_name = seesOutgoing_ ? &bulkRx.names[i] : nullptr;
    h.msg_namelen = seesOutgoing_ ? sizeof bulkRx.names[i] : 0;
    h.msg_iov = pkt->ioVec();
    h.msg_iovlen = pkt->numIovecs();
    h.msg_control = auxData_ ? bulkRx.controls[i] : nullptr;
    h.msg_controllen = auxData_ ? auxControlBytes : 0;
    h.msg_flags = 0;
  }
  int const n = ::recvmmsg(inUse_.sd, bulkRx.msgs, limit, MSG_DONTWAIT, nullptr);
  int const e = errno;
  // A slot the kernel did not fill holds nothing rather than a window of stale bytes.
  for (U32 i = n > 0 ? U32(n) : 0; i < limit; ++i) savedPacket(U16(i))->delSharedTailData(maxRxPktData());
  if (n <= 0) {
    if (n < 0 && e != EAGAIN) {
      KTRACE(trace, 2, who, "recvmmsg failed for " << deviceName_ << " with errno " << ErrnoText{e});
      rxErrorsInc(1);
    }
    return 0;
  }
  U64 own = 0;
  for (int i = 0; i < n; ++i) {
    msghdr const& h = bulkRx.msgs[i].msg_hdr;
    tagAndTrim(*savedPacket(U16(i)), h, bulkRx.msgs[i].msg_len);
    if (outgoing(h)) own |= U64(1) << i;
  }
  // Each packet is whole before its user hears of it.
  for (int i = 0; i < n; ++i) {
    bool const mine = (own >> i) & 1;
    if (mine) KTRACE(trace, 3, who, "Ignoring outgoing packet received on " << deviceName_);
    savedPacketRxIs(U16(i), !mine);
  }
  return n;
}

void EthDevPam::txPktIs(Kel::Ptr<Pkt> const& pkt) {
  if (!enabled_) return;
  KEL_ASSERT_TEXT(pkt->bytes() != 0, "pkt->bytes() != 0");
  msghdr msg{};
  sockaddr_ll to{};
  if (!inUse_.ownSocket) {
    // As the platform's bundle owners expect: no family, the protocol in host byte order.
    to.sll_protocol = ethProtocol();
    to.sll_ifindex = int(ifIndex_);
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
  }
  iovec tagged[taggedIoVecMax];
  U8 tag[4];
  if (pkt->tciPresent()) {
    U16 const tpid = pkt->vlanTpid();
    U16 const tci = pkt->tciField();
    tag[0] = U8(tpid >> 8);
    tag[1] = U8(tpid);
    tag[2] = U8(tci >> 8);
    tag[3] = U8(tci);
    msg.msg_iov = tagged;
    msg.msg_iovlen = vlanTaggedIoVec(*pkt, tag, tagged);
  } else {
    msg.msg_iov = pkt->ioVec();
    msg.msg_iovlen = pkt->numIovecs();
  }
  if (::sendmsg(inUse_.sd, &msg, nonBlocking_ ? MSG_DONTWAIT : 0) >= 0) return;
  int const e = errno;
  KTRACE(trace, 2, who, "sendmsg failed for " << deviceName_ << " with errno " << ErrnoText{e} << ". sd " << inUse_.sd);
  if (inUse_.ownSocket)
    KTRACE(trace, 2, who, "ifIndex not set. perIntfSocket " << inUse_.ownSocket);
  else
    KTRACE(trace, 2, who, "ifIndex: " << to.sll_ifindex);
  if (e == EAGAIN)
    txDropsInc(1);
  else
    txErrorsInc(1);
}

}  // namespace Orvan
