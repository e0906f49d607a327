#pragma once
// The kernel's side of the packet socket tests: raw link-layer sockets that inject and
// capture frames on an interface, interface switches, throw-away namespaces with a veth pair
// between them. Everything waits for the kernel with a bound, never with a sleep.
#include "tests/netns/NetnsTestSupport.h"

#include <Kel/Exception.h>
#include <KelTest/Sandbox.h>
#include <Nemvo/Nemvo.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace NetTest {

inline bool readable(int fd, int waitMs = 2000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1;
}

inline int openDescriptors() { return KelTest::openDescriptors(); }

// A socket made in the namespace `ns` (null: where the calling thread is).
inline int socketIn(char const* ns, int domain, int type, int protocol) {
  return ns ? netnsSocketAt(domain, type | SOCK_CLOEXEC, protocol, ns) : ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

inline int ifIndex(char const* ns, char const* dev) {
  int s = socketIn(ns, AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
  int r = ::ioctl(s, SIOCGIFINDEX, &ifr);
  ::close(s);
  return r == 0 ? ifr.ifr_ifindex : 0;
}

// IPv6 off on one device of the calling thread's namespace, before it comes up.
inline bool ipv6Off(char const* dev) {
  FILE* f = std::fopen((std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6").c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs("1\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

inline bool linkUp(char const* ns, char const* dev) {
  int s = socketIn(ns, AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

inline bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// IPv6 on a new link would put router solicitations and listener reports among the frames
// the tests look for. For a namespace the test made and removes again.
inline void ipv6OffForNewLinks(char const* ns) {
  std::string pre = ns ? std::string("ip netns exec ") + ns + " " : std::string();
  sh(pre + "sysctl -w net.ipv6.conf.default.disable_ipv6=1");
  sh(pre + "sysctl -w net.ipv6.conf.all.disable_ipv6=1");
}

// A raw link-layer socket bound to one interface: the kernel's view of the wire.
class LinkTap {
 public:
  LinkTap(char const* ns, char const* dev) {
    fd_ = socketIn(ns, AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    ifIndex_ = ifIndex(ns, dev);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = ifIndex_;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LinkTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  LinkTap(LinkTap const&) = delete;
  LinkTap& operator=(LinkTap const&) = delete;
  bool ok() const { return fd_ >= 0 && ifIndex_ > 0; }

  bool inject(std::string const& frame) {
    return ::send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size());
  }
  // The next frame for which match holds, skipping others; empty when none came in time.
  std::optional<std::string> capture(std::function<bool(std::string const&)> const& match, int frames = 64) {
    char buf[65536];
    while (frames-- > 0 && readable(fd_)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) continue;
      std::string f(buf, size_t(n));
      if (match(f)) return f;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  int ifIndex_ = 0;
};

// An Ethernet frame of the local experimental EtherType 0x88B5, padded to the minimum.
inline std::string testFrame(std::string const& payload, U8 srcLast = 0x01) {
  std::string f = {'\x02', '\x00', '\x00', '\x00', '\x00', '\x02',
                   '\x02', '\x00', '\x00', '\x00', '\x00', char(srcLast), '\x88', '\xB5'};
  f += payload;
  if (f.size() < 60) f.resize(60, '\0');
  return f;
}

inline bool isTestFrame(std::string const& f) { return f.size() >= 14 && f[12] == '\x88' && f[13] == '\xB5'; }

// For a death-test child: the kernel refuses sendmsg with err from now on, then send runs.
// Exits 0 when it gave a negative result, 10 when it threw ErrnoException(err) with no text.
[[noreturn]] inline void sendRefusedWith(int err, std::function<int()> const& send) {
  if (!KelTest::refuseSyscall(SYS_sendmsg, err)) ::_exit(90);
  try {
    ::_exit(send() < 0 ? 0 : 91);
  } catch (Kel::ErrnoException const& e) {
    ::_exit(e.errnoValue() == err && e.text().empty() ? 10 : 92);
  }
}

// The calling thread in the named namespace for a scope, then back in the program's own.
class InNamespace {
 public:
  explicit InNamespace(char const* ns) : ok_(setnsByName(ns, CLONE_NEWNET) == 0) {}
  ~InNamespace() { setnsByName(DEFAULT_NS, CLONE_NEWNET); }
  InNamespace(InNamespace const&) = delete;
  InNamespace& operator=(InNamespace const&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Two throw-away namespaces joined by a veth pair, each end up and addressed, IPv6 off:
// "orvA" holds va (10.77.0.1/24), "orvB" holds vb (10.77.0.2/24). Removed with the object.
class VethBetweenNamespaces {
 public:
  static constexpr char const* a = "orvA";
  static constexpr char const* b = "orvB";
  static constexpr char const* aDev = "va";
  static constexpr char const* bDev = "vb";

  VethBetweenNamespaces() {
    ok_ = sh(std::string("ip netns add ") + a) && sh(std::string("ip netns add ") + b);
    if (!ok_) return;
    ipv6OffForNewLinks(a);
    ipv6OffForNewLinks(b);
    ok_ = sh(std::string("ip -n ") + a + " link add " + aDev + " type veth peer name " + bDev + " netns " + b) &&
          sh(std::string("ip -n ") + a + " addr add 10.77.0.1/24 dev " + aDev) &&
          sh(std::string("ip -n ") + b + " addr add 10.77.0.2/24 dev " + bDev) &&
          sh(std::string("ip -n ") + a + " link set " + aDev + " up") &&
          sh(std::string("ip -n ") + b + " link set " + bDev + " up") && NetnsTest::carrierSeen(a, {aDev}) &&
          NetnsTest::carrierSeen(b, {bDev});
  }
  ~VethBetweenNamespaces() {
    sh(std::string("ip netns del ") + a);  // takes the veth pair with it
    sh(std::string("ip netns del ") + b);
  }
  VethBetweenNamespaces(VethBetweenNamespaces const&) = delete;
  VethBetweenNamespaces& operator=(VethBetweenNamespaces const&) = delete;
  bool ok() const { return ok_; }

  // The MAC address of a device in a namespace.
  static std::string mac(char const* ns, char const* dev) {
    int s = socketIn(ns, AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
    bool got = ::ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    ::close(s);
    return got ? std::string(ifr.ifr_hwaddr.sa_data, 6) : std::string();
  }

 private:
  bool ok_ = false;
};

}  // namespace NetTest
