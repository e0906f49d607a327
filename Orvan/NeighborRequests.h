#pragma once
// Adding and deleting one entry of the kernel's neighbour table (the ARP cache for IPv4, the
// neighbour-discovery cache for IPv6) over a routing-netlink socket the caller already holds.
// Each call builds one request on the stack, sends it with `Orvan::sendNetlinkMsg` and blocks
// until the kernel answers it; nothing is allocated and no argument is checked (a bad
// descriptor, index or address shows in the result).
//
// Adds ask for create and replace. The requested state maps as:
//   neighStatePermanent  add NUD_PERMANENT             delete NUD_PERMANENT
//   neighStateStale      add NUD_STALE                 delete 0
//   neighStateReachable  add NUD_REACHABLE             delete NUD_REACHABLE
//   neighStateUse        add state 0, flag NTF_USE     delete 0
//   any other value      add state 0, no flag          delete 0
// With NTF_USE the kernel ignores the MAC address given and resolves the neighbour itself.
//
// Results: 0 once the kernel acknowledged the request; its refusal as a negative errno value
// (`errno` set to the positive one); -1 with `errno` when the send or the receive failed
// (EAGAIN on a non-blocking socket with no answer yet, ENOBUFS on an overrun socket) or the
// answer carrying the request's sequence number is short or no acknowledgement. Whatever
// arrives before that answer is skipped: a subscription event (a socket bound to RTMGRP_NEIGH
// gets the add's own RTM_NEWNEIGH ahead of the acknowledgement) or an answer an earlier
// request left unread. The result is always the request's own answer. One request at a time
// per process: the sequence counter is not locked.
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/ValueType.h>

namespace Arp {

enum class NeighState : U32 {
  neighStatePermanent = 0,
  neighStateStale = 1,
  neighStateReachable = 2,
  neighStateUse = 3,
};
ORVAN_ENUM(NeighState, "Arp::NeighState", {"neighStatePermanent", 0}, {"neighStateStale", 1},
           {"neighStateReachable", 2}, {"neighStateUse", 3})

// `fd`: an open NETLINK_ROUTE socket; `ifindex`: the kernel's interface index.
int ipNeighAdd(int fd, unsigned int ifindex, Orvan::IpAddr addr, Orvan::EthAddr mac, NeighState state);
int ipNeighDel(int fd, unsigned int ifindex, Orvan::IpAddr addr, NeighState state);
int ip6NeighAdd(int fd, unsigned int ifindex, Orvan::Ip6Addr addr, Orvan::EthAddr mac, NeighState state);
int ip6NeighDel(int fd, unsigned int ifindex, Orvan::Ip6Addr addr, NeighState state);

}  // namespace Arp
