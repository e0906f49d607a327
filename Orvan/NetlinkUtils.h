#pragma once
// Reading routing-netlink messages and asking for dumps: attribute payloads into the address
// types, the neighbour cache trace, the dump request, and a failed call turned into an
// exception. Plus the one queueing-discipline request the platform needs.
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>
#include <Orvan/IpGenAddr.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace Kel {
class TraceHandle;
}  // namespace Kel

namespace Orvan {

// The readers copy the payload as it arrives on the wire (the addresses keep network byte
// order). An attribute whose payload is shorter than what is read leaves the target as it was.
// Callers still walk only attributes bounded by their message (RTA_OK): the length the
// readers check is the attribute's own.
void getRtaAddr(rtattr* rta, IpAddr* addr);
void getRtaAddr(rtattr* rta, EthAddr* addr);
void getRtaAddr(rtattr* rta, Ip6Addr* addr);
// AF_INET6: from the attribute. AF_INET: the four bytes at `data`, the attribute unread. Any
// other family leaves `addr` as it was.
void getGenAddr(rtattr* rta, int family, IpGenAddr* addr, void* data);
// Traces an NDA_CACHEINFO payload at level 9; reads nothing while that level is off.
void getCacheInfo(rtattr const* rta);
// Sends the 20-byte dump request for `type` (RTM_GETLINK, ...) on every family: the count
// sent, or throws as throwErrnoException("send"). The caller reads the answers.
int sendNetlinkRequest(int fd, unsigned int seq, unsigned short type);
// Traces errno's text and " from <op>" at level 1, then throws Kel::ErrnoException(errno, "").
[[noreturn]] void throwErrnoException(char const* op);
// The same, traced under the caller's own facility.
[[noreturn]] void throwErrnoException(Kel::TraceHandle const& trace, char const* op);

// The request `addPrioQdisc` sends, in its own buffer: 72 bytes of it are used.
union PrioQdiscRequest {
  nlmsghdr n;
  char bytes[100];
};
// Fills `req` (zeroed first): a root "prio" qdisc, handle 1:0, three bands, on `ifindex`.
void buildPrioQdiscRequest(PrioQdiscRequest* req, int ifindex);
// Gives `intf` of the default namespace a root "prio" queueing discipline; the calling thread's
// namespace does not matter and does not change. The result of sendNetlinkMsg, or -1 with
// errno when nothing could be sent (ENODEV: no such interface there).
int addPrioQdisc(char const* intf);

}  // namespace Orvan
