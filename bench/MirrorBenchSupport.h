#pragma once
// What the kernel mirror's benchmarks share: namespaces filled with `ip -batch`, and the bare
// dump loop that is their baseline.
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace MirrorBench {

inline bool ipBatch(char const* ns, std::string const& commands) {
  FILE* ip = ::popen((std::string("ip -n ") + ns + " -batch -").c_str(), "w");
  if (!ip) return false;
  std::fwrite(commands.data(), 1, commands.size(), ip);
  return ::pclose(ip) == 0;
}

// A new namespace with a veth pair whose v0 holds `count` permanent neighbours 10.x.y.z.
inline bool permanentNeighbours(char const* ns, int count) {
  if (std::system((std::string("ip netns add ") + ns).c_str()) != 0) return false;
  std::string commands = "link add v0 type veth peer name v1\nlink set v0 addrgenmode none\nlink set v0 up\n";
  char line[128];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "neigh add 10.%d.%d.%d lladdr 02:00:%02x:%02x:%02x:01 dev v0 nud permanent\n",
                  i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF, i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
    commands += line;
  }
  return ipBatch(ns, commands);
}

// A dump of `request` in `ns`, read with recv until its end and walked with NLMSG_OK / NEXT;
// `datagram` sees each datagram read, whose messages of type `counted` are counted.
template <class Datagram>
unsigned long bareDump(char const* ns, unsigned short request, unsigned short counted, Datagram&& datagram) {
  int const fd = Orvan::socketAt(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE, ns);
  if (fd < 0) std::abort();
  Orvan::sendNetlinkRequest(fd, 1, request);
  alignas(nlmsghdr) static char buf[16384];
  unsigned long messages = 0;
  for (bool done = false; !done;) {
    ssize_t const got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    int left = int(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) done = true;
      if (h->nlmsg_type == counted) ++messages;
    }
    datagram(buf, size_t(got));
  }
  ::close(fd);
  return messages;
}
inline unsigned long bareDump(char const* ns, unsigned short request, unsigned short counted) {
  return bareDump(ns, request, counted, [](char*, size_t) {});
}

}  // namespace MirrorBench
