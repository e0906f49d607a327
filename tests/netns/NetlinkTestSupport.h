#pragma once
// The peers of the netlink tests beside the namespace test support: crafted answers on an
// AF_UNIX datagram pair standing in for the kernel, and the neighbour request the neighbour
// model sends to the real one.
#include <Orvan/NetnsUtils.h>

#include <Kel/Types.h>

#include "tests/packet/NetTestSupport.h"

#include <linux/netlink.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace NlTest {

// A netlink message image: header with the length of header plus payload, then the payload.
inline std::string message(U16 type, U32 seq, std::string_view payload = {}, U16 flags = 0) {
  nlmsghdr h{};
  h.nlmsg_len = U32(NLMSG_LENGTH(payload.size()));
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  std::string m(reinterpret_cast<char const*>(&h), sizeof h);
  return m.append(payload);
}

// The kernel's acknowledgement of request `seq`: the code, then the request's header (and,
// for an error, whatever of the request the kernel repeats: `extra` bytes).
inline std::string ack(U32 seq, int code, size_t extra = 0) {
  std::string payload(reinterpret_cast<char const*>(&code), sizeof code);
  std::string request = message(RTM_BASE, seq, std::string(extra, '\x5a'));
  return message(NLMSG_ERROR, seq, payload + request);
}

// Another process with the privilege over a namespace: a routing-netlink socket of its own
// there, which unicasts datagrams to the port of a socket of the library.
struct Forger {
  int fd;
  explicit Forger(char const* ns) : fd(Orvan::socketAt(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, ns)) {}
  ~Forger() {
    if (fd >= 0) ::close(fd);
  }
  Forger(Forger const&) = delete;
  Forger& operator=(Forger const&) = delete;
  bool sendTo(int target, std::string const& d) const {
    sockaddr_nl to{};
    socklen_t len = sizeof to;
    if (fd < 0 || ::getsockname(target, reinterpret_cast<sockaddr*>(&to), &len) != 0 || to.nl_pid == 0) return false;
    to.nl_groups = 0;
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof to) == ssize_t(d.size());
  }
};

// Both ends of an AF_UNIX datagram pair; the library side is `lib`, the kernel's `peer`.
struct DgramPair {
  int lib = -1;
  int peer = -1;
  explicit DgramPair(int flags = SOCK_NONBLOCK) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0, sv) == 0) {
      lib = sv[0];
      peer = sv[1];
    }
  }
  ~DgramPair() {
    if (lib >= 0) ::close(lib);
    if (peer >= 0) ::close(peer);
  }
  DgramPair(DgramPair const&) = delete;
  DgramPair& operator=(DgramPair const&) = delete;
  bool put(std::string const& d) const { return ::send(peer, d.data(), d.size(), 0) == ssize_t(d.size()); }
  // The next datagram the library sent, or "" when none waits.
  std::string take() const {
    char buf[8192];
    ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  // How many datagrams are still queued for the library, taking them.
  int drainLib() const {
    char buf[8192];
    int n = 0;
    while (::recv(lib, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }
};

inline U32 seqOf(std::string const& m) {
  nlmsghdr h{};
  std::memcpy(&h, m.data(), std::min(m.size(), sizeof h));
  return h.nlmsg_seq;
}

// The request the neighbour model sends: replace (or create) the permanent neighbour
// 10.9.0.<host> with MAC 02:00:00:00:00:<host> on a link.
struct NeighRequest {
  union {
    nlmsghdr n;
    char bytes[64];
  };
  NeighRequest(int ifindex, U8 host) {
    std::memset(bytes, 0, sizeof bytes);
    n.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    n.nlmsg_type = RTM_NEWNEIGH;
    n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    auto* nd = static_cast<ndmsg*>(NLMSG_DATA(&n));
    nd->ndm_family = AF_INET;
    nd->ndm_ifindex = ifindex;
    nd->ndm_state = NUD_PERMANENT;
    U8 const dst[4] = {10, 9, 0, host};
    U8 const mac[6] = {2, 0, 0, 0, 0, host};
    Orvan::addattr_l(&n, sizeof bytes, NDA_DST, dst, sizeof dst);
    Orvan::addattr_l(&n, sizeof bytes, NDA_LLADDR, mac, sizeof mac);
  }
};

}  // namespace NlTest
