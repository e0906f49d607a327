#pragma once
// A channel to the platform's kernel module over generic netlink (family "tolvek_netlink"):
// resolve the family, build its delete-many-links messages, send them. Sockets and messages
// are libnl's; the caller frees them with nl_socket_free and nlmsg_free.
struct nl_sock;
struct nl_msg;

// The user header of command 1. Its contents are the caller's and the module's business; the
// library only reserves it.
struct ifmanymsg {
  unsigned char bytes[1028];
};

namespace Orvan {

// The family's identifier from the last lookup: 0 before any, libnl's negative code after a
// failed one. One for the whole process, unlocked.
extern int genericFamilyId;

// A connected socket once the family resolves, else null (the lookup's result is kept in
// genericFamilyId either way). It is connected to the kernel itself, so it hears no other
// sender, the lookup's answer included.
nl_sock* createGenericNetlinkSocket();
// A message for command 1 with its headers placed and `*hdr` pointing at its user header; null,
// `*hdr` untouched, while the family is unresolved.
nl_msg* allocDellinkManyMsg(ifmanymsg** hdr);
// The bytes sent or libnl's negative code; frees `msg` when asked, whatever the result. No
// answer is read: the module's replies stay queued for the caller.
int sendGenericNetlinkMsg(nl_sock* sk, nl_msg* msg, bool freeMsg);

}  // namespace Orvan
