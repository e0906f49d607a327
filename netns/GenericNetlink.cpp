#include <Orvan/GenericNetlink.h>

#include <Kel/Trace.h>

#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/socket.h>

#include <sys/socket.h>

namespace Orvan {

int genericFamilyId = 0;

namespace {
Kel::TraceHandle const trace("NetlinkUtils");
char const* const traceName = "<unknown>";
int const bufferBytes = 8192;
int const cmdDellinkMany = 1;
static_assert(sizeof(ifmanymsg) == 1028);

// Any local process may send to a bound netlink port, and libnl reads the family lookup's answer
// from whoever sent it. Connected to the kernel, the socket is refused every other sender's
// unicast; what reached it between the bind and the connect is dropped unread, since nothing
// has been asked yet.
bool hearOnlyTheKernel(nl_sock* sk) {
  int const fd = nl_socket_get_fd(sk);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&kernel), sizeof kernel) != 0) return false;
  char drop[64];
  while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  return true;
}
}  // namespace

nl_sock* createGenericNetlinkSocket() {
  KTRACE(trace, 9, traceName, "nl_sock* Orvan::createGenericNetlinkSocket()");
  nl_sock* const sk = nl_socket_alloc();
  if (!sk) {
    KTRACE(trace, 0, traceName, "failed to allocate netlink socket");
    return nullptr;
  }
  nl_socket_set_buffer_size(sk, bufferBytes, bufferBytes);
  if (genl_connect(sk) != 0 || !hearOnlyTheKernel(sk)) {
    nl_socket_free(sk);
    KTRACE(trace, 0, traceName, "failed to connect to generic socket");
    return nullptr;
  }
  genericFamilyId = genl_ctrl_resolve(sk, "tolvek_netlink");
  if (genericFamilyId < 0) {
    nl_socket_free(sk);
    KTRACE(trace, 0, traceName, "tolvek_netlink not found");
    return nullptr;
  }
  return sk;
}

nl_msg* allocDellinkManyMsg(ifmanymsg** hdr) {
  KTRACE(trace, 9, traceName, "nl_msg* Orvan::allocDellinkManyMsg(ifmanymsg**)");
  if (genericFamilyId < 1) {
    KTRACE(trace, 0, traceName, "tolvek netlink not initialized");
    return nullptr;
  }
  nl_msg* const msg = nlmsg_alloc();
  void* const user = msg ? genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, genericFamilyId, sizeof(ifmanymsg), 0,
                                       cmdDellinkMany, 0)
                         : nullptr;
  if (!user) {
    nlmsg_free(msg);
    KTRACE(trace, 0, traceName, "failed to allocate netlink message");
    return nullptr;
  }
  *hdr = static_cast<ifmanymsg*>(user);
  return msg;
}

int sendGenericNetlinkMsg(nl_sock* sk, nl_msg* msg, bool freeMsg) {
  KTRACE(trace, 9, traceName, "int Orvan::sendGenericNetlinkMsg(nl_sock*, nl_msg*, bool)");
  int const sent = nl_send_auto_complete(sk, msg);
  if (freeMsg) nlmsg_free(msg);
  return sent;
}

}  // namespace Orvan
