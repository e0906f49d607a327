/*
 * Decodes address and cache attributes of routing-netlink messages, sends dump requests, and
 * installs a prio queueing discipline on an interface. The decoders check the attribute length
 * through one shared helper before reading a payload and, when it is too short, leave the caller's
 * output as it was. A dump request is only sent here and its replies are left to the caller,
 * whereas the qdisc request waits for the kernel's acknowledgement. Failed dump sends throw; qdisc
 * failures come back as a negative result with errno set.
 */
#include <Orvan/NetlinkUtils.h>

#include <Orvan/NetnsUtils.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Trace.h>

#include <linux/neighbour.h>
#include <linux/pkt_sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Orvan {

namespace {
Kel::TraceHandle const trace("NetlinkUtils");
char const* const traceName = "<unknown>";

// The payload when it holds at least `bytes`, else null. (RTA_PAYLOAD is unsigned: an
// attribute length below the header would wrap.)
U8 const* payload(rtattr const* rta, size_t bytes) {
  // For a 4-byte address RTA_LENGTH gives 8, so an rta_len of 8 passes and 7 yields null.
  return rta->rta_len >= RTA_LENGTH(bytes) ? static_cast<U8 const*>(RTA_DATA(rta)) : nullptr;
}

struct DumpRequest {
  nlmsghdr n;
  rtgenmsg g;
};
static_assert(NLMSG_SPACE(sizeof(rtgenmsg)) == 20 && sizeof(DumpRequest) == 20);
static_assert(sizeof(nda_cacheinfo) == 16);
static_assert(NLMSG_LENGTH(sizeof(tcmsg)) == 36 && sizeof(tc_prio_qopt) == 20);
// 36 for the headers, 12 for the padded 5-byte kind and 24 for the 20-byte options make 72.
static_assert(NLMSG_LENGTH(sizeof(tcmsg)) + RTA_SPACE(sizeof "prio") + RTA_SPACE(sizeof(tc_prio_qopt)) == 72);
}  // namespace

void getRtaAddr(rtattr* rta, IpAddr* addr) {
  if (U8 const* p = payload(rta, IpAddr::size)) {
    U32 nbo;
    std::memcpy(&nbo, p, sizeof nbo);
    *addr = IpAddr::fromNbo(nbo);
  }
}

void getRtaAddr(rtattr* rta, EthAddr* addr) {
  // Each pair of bytes forms one big-endian word: 0x12, 0x34 becomes 0x1234.
  if (U8 const* p = payload(rta, 6)) *addr = EthAddr(U16(p[0] << 8 | p[1]), U16(p[2] << 8 | p[3]), U16(p[4] << 8 | p[5]));
}

void getRtaAddr(rtattr* rta, Ip6Addr* addr) {
  if (U8 const* p = payload(rta, Ip6Addr::size)) addr->copyFromBuffer(p);
}

void getGenAddr(rtattr* rta, int family, IpGenAddr* addr, void* data) {
  if (family == AF_INET6) {
    // Checked here as well, because getRtaAddr would silently leave the local address unfilled and
    // it would still be copied out.
    if (!payload(rta, Ip6Addr::size)) return;
    Ip6Addr a;
    getRtaAddr(rta, &a);
    *addr = IpGenAddr(a);
  } else if (family == AF_INET) {
    U32 nbo;
    std::memcpy(&nbo, data, sizeof nbo);
    *addr = IpGenAddr(IpAddr::fromNbo(nbo));
  }
}

void getCacheInfo(rtattr const* rta) {
  if (!trace.enabled(9)) return;
  U8 const* p = payload(rta, sizeof(nda_cacheinfo));
  if (!p) return;
  nda_cacheinfo ci;
  std::memcpy(&ci, p, sizeof ci);
  KTRACE(trace, 9, traceName,
         "NDA_CACHEINFO:\nconfirmed=" << ci.ndm_confirmed << " used=" << ci.ndm_used << " updated=" << ci.ndm_updated
                                      << " refcnt=" << ci.ndm_refcnt);
}

int sendNetlinkRequest(int fd, unsigned int seq, unsigned short type) {
  DumpRequest req{};
  // 16 header bytes plus the one-byte rtgenmsg padded to 4, so 20.
  req.n.nlmsg_len = sizeof req;
  req.n.nlmsg_type = type;
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.n.nlmsg_seq = seq;
  req.g.rtgen_family = AF_UNSPEC;
  int const sent = int(::send(fd, &req, sizeof req, 0));
  if (sent < 0) throwErrnoException("send");
  return sent;
}

void throwErrnoException(char const* op) { throwErrnoException(trace, op); }

void throwErrnoException(Kel::TraceHandle const& handle, char const* op) {
  // Taken before tracing, which may change errno.
  int const e = errno;
  KTRACE(handle, 1, traceName, std::strerror(e) << " from " << op);
  throw Kel::ErrnoException(e, "");
}

void buildPrioQdiscRequest(PrioQdiscRequest* req, int ifindex) {
  std::memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(tcmsg));
  req->n.nlmsg_type = RTM_NEWQDISC;
  // sendNetlinkMsg asserts NLM_F_ACK; CREATE with EXCL makes the kernel refuse an explicitly
  // configured root qdisc instead of replacing it.
  req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
  auto* const tc = static_cast<tcmsg*>(NLMSG_DATA(&req->n));
  tc->tcm_family = AF_UNSPEC;
  tc->tcm_ifindex = ifindex;
  // Major 1, minor 0: handle 1:0.
  tc->tcm_handle = TC_H_MAKE(1u << 16, 0);
  tc->tcm_parent = TC_H_ROOT;
  static char const kind[] = "prio";
  // Three bands, then the band for each of 16 priorities: priority 0 goes to band 1, priority 6 to
  // band 0, which is served first.
  static tc_prio_qopt const options{3, {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}};
  int ret = addattr_l(&req->n, sizeof *req, TCA_KIND, kind, sizeof kind);
  KEL_ASSERT(ret == 0);
  ret = addattr_l(&req->n, sizeof *req, TCA_OPTIONS, &options, sizeof options);
  KEL_ASSERT(ret == 0);
}

int addPrioQdisc(char const* intf) {
  // The index and the request both belong to the default namespace, wherever the calling
  // thread is: the netlink socket answers the index lookup from its own namespace.
  netlinkHandle handle;
  if (createNetlinkSocket(&handle, 0, DEFAULT_NS, SOCK_RAW, false) < 0) return -1;
  ifreq ifr{};
  // Strictly less keeps room for the terminator that the zeroed ifr supplies: with a 16-byte
  // field, 15 characters fit.
  bool const fits = std::strlen(intf) < sizeof ifr.ifr_name;
  if (fits) std::memcpy(ifr.ifr_name, intf, std::strlen(intf));
  if (!fits || ::ioctl(handle.fd, SIOCGIFINDEX, &ifr) < 0) {
    // An overlong name never reaches ioctl, so errno holds nothing useful and ENODEV stands in.
    int const e = fits ? errno : ENODEV;
    KTRACE(trace, 0, traceName, "Cannot find interface " << intf << " : " << std::strerror(e));
    closeNetlinkSocket(&handle);
    errno = e;
    return -1;
  }
  PrioQdiscRequest req;
  buildPrioQdiscRequest(&req, ifr.ifr_ifindex);
  KTRACE(trace, 0, traceName, "Sending netlink request for " << intf);
  int const result = sendNetlinkMsg(&handle, &req.n);
  // Kept across the close and the trace, so the caller sees the errno of the request.
  int const e = errno;
  closeNetlinkSocket(&handle);
  KTRACE(trace, 0, traceName, "Netlink request returned " << result << " for " << intf);
  errno = e;
  return result;
}

}  // namespace Orvan
