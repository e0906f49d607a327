#pragma once
// Routing-netlink requests and moving an interface.
//
// One synchronous request at a time: open a bound NETLINK_ROUTE socket in a namespace, build
// the request in a zeroed buffer of the caller's, append attributes, send it with
// `sendNetlinkMsg`, which waits for the kernel's acknowledgement, and close the socket. Every
// request of the process is stamped from one counter (1000 first), atomic, so that requests of
// two threads never share a number. Nothing here throws; failures are traced and returned
// with errno. Only the kernel's answers count: a datagram another process sent to the socket
// is traced, counted (`netlinkForeignCount`) and skipped.
#include <Kel/Types.h>

#include <linux/netlink.h>

namespace Orvan {

// The caller owns it (normally a local). `sendNetlinkMsg` and `sendNetlinkVec` read only `fd`:
// a caller with a routing-netlink descriptor of its own may pass a handle holding just that.
struct netlinkHandle {
  int fd;
  sockaddr_nl local;  // the address the kernel reports after the bind
  sockaddr_nl peer;
  U32 seq;  // opening time in seconds; not used here
  U32 dump;
};

// 0, or -1 with errno kept and `fd` negative. Clears the handle first without closing what it
// held. A failed close of the new descriptor is an assertion.
int createNetlinkSocket(netlinkHandle* nlh, unsigned int groups, char const* ns, int type, bool nonblocking);
// Closes an open handle once; a closed one (`fd` negative) is left alone. Null is an assertion.
void closeNetlinkSocket(netlinkHandle* nlh);
// Appends an attribute at the aligned end of `n` when it fits `maxlen` bytes: 0, or -1 with the
// message unchanged. The padding is not written: the buffer starts zeroed.
int addattr_l(nlmsghdr* n, int maxlen, int type, void const* data, int alen);
// Stamps the next sequence number, sends the first nlmsg_len bytes and waits for the answer
// that carries that number, skipping earlier answers and events queued before it. 0 on a
// success acknowledgement; the kernel's negative code with errno its positive value; -1 with
// errno for a failed send or receive (EAGAIN on a non-blocking socket with no answer yet), a
// truncated answer, EBADE for an answer of another type, or EBADMSG for a positive error
// code (which the kernel never sends). `n` must ask for NLM_F_ACK.
int sendNetlinkMsg(netlinkHandle* nlh, nlmsghdr* n);
// The waiting half of `sendNetlinkMsg`, for callers that stamp and send by themselves.
int getNetlinkResponse(int fd, unsigned int seq);
// Sends `len` bytes of `n` as they are: no stamp, no wait. 0, or -1 with errno kept.
int sendNetlinkVec(netlinkHandle* nlh, nlmsghdr* n, int len);
// Netlink datagrams the library's readers (this layer, the netlink client machine, the kernel
// mirror) received from a process instead of the kernel and dropped, since the process started.
U64 netlinkForeignCount() noexcept;

// The request `moveIntfNetNs` sends, in its own buffer.
union MoveIntfRequest {
  nlmsghdr n;
  char bytes[1056];
};
// Fills `req` (zeroed first): RTM_NEWLINK naming `intf`, with the target namespace's
// descriptor. -1 with errno ENAMETOOLONG when the name does not fit (over 1011 bytes).
int buildMoveIntfRequest(MoveIntfRequest* req, char const* intf, int nsFd);
// Moves `intf` from `fromNs` into `toNs` with one request on a socket opened in `fromNs`; the
// calling thread's namespace does not change. 0 once the kernel acknowledged it, else -1.
int moveIntfNetNs(char const* intf, char const* fromNs, char const* toNs);

}  // namespace Orvan

extern "C" {
int move_intf_netns(char const* intf, char const* fromNs, char const* toNs);
}
