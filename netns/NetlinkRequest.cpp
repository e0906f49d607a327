// The routing-netlink request layer: one synchronous request at a time on a bound socket of
// a namespace, read up to the kernel's own answer, and the interface move built on it. The
// named namespaces it opens its sockets in are NetnsUtils.cpp's.
#include <Orvan/NetlinkRequest.h>
#include <Orvan/NetnsUtils.h>

#include "NemvoText.h"
#include "NetlinkReader.h"

#include <Kel/Assert.h>
#include <Kel/Trace.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

// Its assertions name the unit it was written in, as callers and tests know them.
#undef KEL_UNIT_FILE
#define KEL_UNIT_FILE "NetnsUtils"

namespace Orvan {

namespace {

Kel::TraceHandle const trace("NetnsUtils");
char const* const traceName = "<unknown>";

}  // namespace

namespace {

// One stamp per request for the whole process, whichever socket, namespace or thread it goes to.
std::atomic<U32> requestSeq{999};

// An acknowledgement as far as it is read: header, error code and the header of the request
// it answers. The kernel drops the rest of the datagram (an error answer repeats the request).
union Answer {
  nlmsghdr h;
  char bytes[NLMSG_LENGTH(sizeof(nlmsgerr))];
};
static_assert(sizeof(sockaddr_nl) == 12 && sizeof(nlmsghdr) == 16);
static_assert(sizeof(Answer) == 36 && NLMSG_LENGTH(sizeof(int)) == 20);
static_assert(NLMSG_LENGTH(sizeof(ifinfomsg)) == 32);

// The end of a failed createNetlinkSocket once the descriptor exists.
int closeAndFail(netlinkHandle* nlh, int e) {
  KEL_ASSERT_TEXT(::close(nlh->fd) == 0, "close( nlh->fd ) == 0");
  nlh->fd = -1;
  errno = e;
  return -1;
}

bool setNonblocking(int fd) {
  int const flags = ::fcntl(fd, F_GETFL);
  char const* const failed =
      flags < 0 ? "fcntl(F_GETFL)" : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? "fcntl(F_SETFL)" : nullptr;
  if (!failed) return true;
  int const e = errno;
  KTRACE(trace, 0, traceName,
         "setNonblocking(" << fd << ") fcntl failed due to " << e << " : " << std::strerror(e));
  errno = e;
  std::perror(failed);
  errno = e;
  return false;
}

int traceSendFailure() {
  int const e = errno;
  KTRACE(trace, 0, traceName, "Cannot send netlink msg " << std::strerror(e));
  errno = e;
  return -1;
}

}  // namespace

int createNetlinkSocket(netlinkHandle* nlh, unsigned int groups, char const* ns, int type, bool nonblocking) {
  static char const sig[] = "int Orvan::createNetlinkSocket(Orvan::netlinkHandle*, unsigned int, const char*, int, bool)";
  KTRACE(trace, 9, traceName, sig << ns);
  *nlh = netlinkHandle{};
  nlh->fd = socketAt(AF_NETLINK, type | SOCK_CLOEXEC, NETLINK_ROUTE, ns);
  if (nlh->fd < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot open netlink socket: " << std::strerror(e));
    errno = e;
    return -1;
  }
  KTRACE(trace, 9, traceName, sig << " opened netlink socket " << nlh->fd << " for ns " << ns);
  if (nonblocking && !setNonblocking(nlh->fd)) return closeAndFail(nlh, errno);

  nlh->local.nl_family = AF_NETLINK;
  nlh->local.nl_groups = groups;
  if (::bind(nlh->fd, reinterpret_cast<sockaddr*>(&nlh->local), sizeof nlh->local) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot bind netlink socket " << std::strerror(e));
    return closeAndFail(nlh, e);
  }
  socklen_t len = sizeof nlh->local;
  if (::getsockname(nlh->fd, reinterpret_cast<sockaddr*>(&nlh->local), &len) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot getsockname " << std::strerror(e));
    return closeAndFail(nlh, e);
  }
  if (len != sizeof nlh->local) {
    KTRACE(trace, 0, traceName, "Wrong address length " << len);
    return closeAndFail(nlh, errno);
  }
  if (nlh->local.nl_family != AF_NETLINK) {
    KTRACE(trace, 0, traceName, "Wrong address family " << nlh->local.nl_family);
    return closeAndFail(nlh, errno);
  }
  nlh->seq = U32(std::time(nullptr));
  return 0;
}

void closeNetlinkSocket(netlinkHandle* nlh) {
  KEL_ASSERT(nlh);
  if (nlh->fd < 0) return;
  KEL_ASSERT_TEXT(::close(nlh->fd) == 0, "close( nlh->fd ) == 0");
  nlh->fd = -1;
}

int addattr_l(nlmsghdr* n, int maxlen, int type, void const* data, int alen) {
  KTRACE(trace, 9, traceName, "int Orvan::addattr_l(nlmsghdr*, int, int, const void*, int)");
  S64 const at = NLMSG_ALIGN(n->nlmsg_len);
  S64 const needed = at + S64(RTA_SPACE(alen));
  if (needed > maxlen) {
    KTRACE(trace, 0, traceName, "message exceeded bound of " << maxlen << " (" << needed << ")");
    return -1;
  }
  auto* const rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(n) + at);
  rta->rta_len = U16(RTA_LENGTH(alen));
  rta->rta_type = U16(type);
  if (alen > 0) std::memcpy(RTA_DATA(rta), data, size_t(alen));
  n->nlmsg_len = U32(needed);
  return 0;
}

int sendNetlinkMsg(netlinkHandle* nlh, nlmsghdr* n) {
  KTRACE(trace, 9, traceName, "int Orvan::sendNetlinkMsg(Orvan::netlinkHandle*, nlmsghdr*)");
  // Without an acknowledgement to wait for, an accepted request would block the caller for ever.
  KEL_ASSERT((n->nlmsg_flags & NLM_F_ACK) != 0);
  U32 const seq = requestSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  n->nlmsg_seq = seq;
  if (::send(nlh->fd, n, n->nlmsg_len, 0) < 0) return traceSendFailure();
  return getNetlinkResponse(nlh->fd, seq);
}

// Reads up to the answer stamped `seq`. The kernel queues that answer before the request's
// send returns, so what comes first on a long-lived socket is only what was already there: an
// answer its owner left unread, or an event. Those are skipped; reading one datagram and
// judging by it would make every later request report its predecessor's answer.
int getNetlinkResponse(int fd, unsigned int seq) {
  KTRACE(trace, 0, traceName, "int Orvan::getNetlinkResponse(int, unsigned int)");
  Answer answer;
  for (;;) {
    bool fromKernel = true;
    ssize_t const got = NetlinkReader::receive(fd, &answer, sizeof answer, 0, &fromKernel);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    if (!fromKernel) {
      KTRACE(trace, 0, traceName, "dropped a netlink datagram of " << got << " bytes not sent by the kernel");
      continue;
    }
    if (size_t(got) < sizeof answer.h) {
      KTRACE(trace, 0, traceName,
             "incomplete netlink response, expecting at least " << sizeof answer.h << ", saw " << got);
      return -1;
    }
    if (answer.h.nlmsg_seq != seq) {
      KTRACE(trace, answer.h.nlmsg_type == NLMSG_ERROR ? 0 : 9, traceName,
             "netlink sequence number mismatch, expecting " << seq << ", saw " << answer.h.nlmsg_seq);
      continue;
    }
    if (answer.h.nlmsg_type != NLMSG_ERROR) {
      KTRACE(trace, 0, traceName, "got unexpected message type " << answer.h.nlmsg_type);
      errno = EBADE;
      return -1;
    }
    if (size_t(got) < NLMSG_LENGTH(sizeof(int))) {
      KTRACE(trace, 0, traceName,
             "incomplete NLMSG_ERROR response, expecting at least " << NLMSG_LENGTH(sizeof(int)) << ", saw "
                                                                   << got);
      return -1;
    }
    int code;
    std::memcpy(&code, NLMSG_DATA(&answer.h), sizeof code);
    if (code == 0) return 0;
    if (code > 0) {
      // Callers take anything but a negative result for success.
      KTRACE(trace, 0, traceName, "malformed NLMSG_ERROR response, positive error code " << code);
      errno = EBADMSG;
      return -1;
    }
    int const e = int(0u - unsigned(code));  // no overflow for a hostile INT_MIN
    KTRACE(trace, 0, traceName, "recv returned error : " << std::strerror(e));
    errno = e;
    return code;
  }
}

int sendNetlinkVec(netlinkHandle* nlh, nlmsghdr* n, int len) {
  if (::send(nlh->fd, n, size_t(len), 0) < 0) return traceSendFailure();
  return 0;
}

int buildMoveIntfRequest(MoveIntfRequest* req, char const* intf, int nsFd) {
  std::memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));  // all zero: the kernel finds the link by name
  req->n.nlmsg_type = RTM_NEWLINK;
  req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  if (addattr_l(&req->n, sizeof *req, IFLA_NET_NS_FD, &nsFd, sizeof nsFd) < 0 ||
      addattr_l(&req->n, sizeof *req, IFLA_IFNAME, intf, int(std::strlen(intf) + 1)) < 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int moveIntfNetNs(char const* intf, char const* fromNs, char const* toNs) {
  KTRACE(trace, 9, traceName,
         "int Orvan::moveIntfNetNs(const char*, const char*, const char*)" << "from " << fromNs << "to " << toNs);
  // The socket lives in fromNs, so the kernel looks the name up there.
  netlinkHandle handle;
  if (createNetlinkSocket(&handle, 0, fromNs, SOCK_RAW, false) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot create netlink socket");
    errno = e;
    return -1;
  }
  int result = -1;
  int const netns = getnsByName(toNs, CLONE_NEWNET);
  if (netns < 0) {
    KTRACE(trace, 0, traceName, "Cannot getns " << toNs << " : " << nemvoText());
  } else {
    MoveIntfRequest req;
    if (buildMoveIntfRequest(&req, intf, netns) == 0) {
      if (sendNetlinkMsg(&handle, &req.n) < 0) {
        KTRACE(trace, 0, traceName, "sendNetlinkMsg failed");
      } else {
        result = 0;
      }
    }
  }
  int const e = errno;
  closeNetlinkSocket(&handle);
  if (netns >= 0) KEL_ASSERT_TEXT(::close(netns) == 0, "close( netns ) == 0");
  errno = e;
  return result;
}

}  // namespace Orvan

extern "C" {
int move_intf_netns(char const* intf, char const* fromNs, char const* toNs) {
  return Orvan::moveIntfNetNs(intf, fromNs, toNs);
}
}
