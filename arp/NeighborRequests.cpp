/*
 * Builds and sends rtnetlink requests that add or delete a kernel neighbor entry for IPv4 or IPv6.
 * The four public functions only choose the address type, family and direction; neighRequest fills
 * a zeroed stack buffer in order, header, ndmsg, then attributes, and returns the result of
 * sendNetlinkMsg.
 */
#include <Orvan/NeighborRequests.h>

#include <Orvan/NetnsUtils.h>

#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cstring>

namespace Arp {

namespace {

static_assert(Orvan::IpAddr::size == sizeof(in_addr));
static_assert(Orvan::Ip6Addr::size == sizeof(in6_addr));
static_assert(Orvan::EthAddr::size == ETH_ALEN);

// For an IPv4 add this is 28 for header and ndmsg, 8 for the address and 12 for the padded MAC, 48
// in all; a delete drops the last 12.
constexpr size_t requestLength(size_t addrLen, bool add) {
  return NLMSG_LENGTH(sizeof(ndmsg)) + RTA_SPACE(addrLen) + (add ? RTA_SPACE(ETH_ALEN) : 0);
}
// The lengths the kernel's peers know these requests by, on every word size.
static_assert(requestLength(sizeof(in_addr), true) == 48);
static_assert(requestLength(sizeof(in_addr), false) == 36);
static_assert(requestLength(sizeof(in6_addr), true) == 60);
static_assert(requestLength(sizeof(in6_addr), false) == 48);

struct StateAndFlags {
  U16 state;
  U8 flags;
};

// Use is a flag and not a state, so it is sent with state 0.
StateAndFlags addState(NeighState s) noexcept {
  switch (s) {
    case NeighState::neighStatePermanent: return {NUD_PERMANENT, 0};
    case NeighState::neighStateStale: return {NUD_STALE, 0};
    case NeighState::neighStateReachable: return {NUD_REACHABLE, 0};
    case NeighState::neighStateUse: return {0, NTF_USE};
  }
  return {0, 0};
}

// Stale and Use both fall to the default and send no state.
U16 delState(NeighState s) noexcept {
  switch (s) {
    case NeighState::neighStatePermanent: return NUD_PERMANENT;
    case NeighState::neighStateReachable: return NUD_REACHABLE;
    default: return 0;
  }
}

// An add carries the link-layer attribute; a delete does not.
template <class Addr, bool add>
int neighRequest(int fd, unsigned int ifindex, U8 family, Addr addr, Orvan::EthAddr mac, NeighState s) {
  // The union gives the byte buffer the alignment of nlmsghdr and its full size.
  union {
    nlmsghdr n;
    char bytes[requestLength(Addr::size, add)];
  } r;
  // Clears padding and unset fields too, so no stack contents go to the kernel.
  std::memset(&r, 0, sizeof r);
  // Covers only the fixed part; the attributes are appended after it.
  r.n.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  r.n.nlmsg_type = add ? RTM_NEWNEIGH : RTM_DELNEIGH;
  // Replace with create makes an add overwrite an existing entry or make a new one. The ack asks
  // the kernel to answer on success as well.
  r.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_REPLACE | NLM_F_CREATE : 0);
  auto* const nd = static_cast<ndmsg*>(NLMSG_DATA(&r.n));
  nd->ndm_family = family;
  nd->ndm_ifindex = int(ifindex);
  StateAndFlags const sf = add ? addState(s) : StateAndFlags{delState(s), 0};
  nd->ndm_state = sf.state;
  nd->ndm_flags = sf.flags;
  U8 dst[Addr::size];
  addr.copyToBuffer(dst);
  // Both attributes fit the union by its size, so neither append can fail.
  Orvan::addattr_l(&r.n, sizeof r, NDA_DST, dst, sizeof dst);
  if constexpr (add) {
    U8 lladdr[ETH_ALEN];
    mac.copyToBuffer(lladdr);
    Orvan::addattr_l(&r.n, sizeof r, NDA_LLADDR, lladdr, sizeof lladdr);
  }
  // Wraps the caller's open descriptor for this one send.
  Orvan::netlinkHandle handle{};
  handle.fd = fd;
  return Orvan::sendNetlinkMsg(&handle, &r.n);
}

}  // namespace

int ipNeighAdd(int fd, unsigned int ifindex, Orvan::IpAddr addr, Orvan::EthAddr mac, NeighState state) {
  return neighRequest<Orvan::IpAddr, true>(fd, ifindex, AF_INET, addr, mac, state);
}

// The empty MAC only fills the parameter; the delete instantiation never reads it.
int ipNeighDel(int fd, unsigned int ifindex, Orvan::IpAddr addr, NeighState state) {
  return neighRequest<Orvan::IpAddr, false>(fd, ifindex, AF_INET, addr, {}, state);
}

int ip6NeighAdd(int fd, unsigned int ifindex, Orvan::Ip6Addr addr, Orvan::EthAddr mac, NeighState state) {
  return neighRequest<Orvan::Ip6Addr, true>(fd, ifindex, AF_INET6, addr, mac, state);
}

int ip6NeighDel(int fd, unsigned int ifindex, Orvan::Ip6Addr addr, NeighState state) {
  return neighRequest<Orvan::Ip6Addr, false>(fd, ifindex, AF_INET6, addr, {}, state);
}

}  // namespace Arp
