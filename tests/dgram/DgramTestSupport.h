#pragma once
// What the datagram module tests share: two throw-away namespaces joined by a veth pair, peer
// sockets in either of them, tcpdump (and tshark's decoding of what it captured) on a device
// of one, and a notifiee that writes down the callbacks of a UDP module and keeps what it
// receives. The test thread itself stays in the program's sandbox namespace, where none of
// these devices exists.
//
//   namespace a(): va  10.0.0.1/24, 10.0.0.3/24, fd00::1/64, fd00:1::9/64 (nodad)
//   namespace b(): vb  10.0.0.2/24, fd00::2/64 (nodad)
//
// Neither end solicits routers or runs duplicate address detection (both are off before the
// links go up), so that only the tests' own packets and the kernels' answers to them cross.
#include "../netns/NetnsTestSupport.h"

#include <KelTest/Time.h>
#include <Nemvo/Nemvo.h>
#include <Orvan/UdpPam.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace DgramTest {

using NetnsTest::ip;
using NetnsTest::ipOut;

inline std::string fileText(std::string const& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class TwoNamespaces {
 public:
  TwoNamespaces() {
    std::string const a = "-n " + a_.name() + " ";
    std::string const b = "-n " + b_.name() + " ";
    ok_ = ip("netns add " + a_.name()) && ip("netns add " + b_.name());
    if (!ok_) return;
    veth_ = std::make_unique<NetnsTest::VethPair>("va", a_.name(), "vb", b_.name());
    ok_ = veth_->ok() && ip(a + "addr add 10.0.0.1/24 dev va") && ip(a + "addr add 10.0.0.3/24 dev va") &&
          ip(a + "addr add fd00::1/64 dev va nodad") && ip(a + "addr add fd00:1::9/64 dev va nodad") &&
          ip(b + "addr add 10.0.0.2/24 dev vb") && ip(b + "addr add fd00::2/64 dev vb nodad") &&
          quietIpv6(a_.name(), "va") && quietIpv6(b_.name(), "vb") && ip(a + "link set lo up") &&
          ip(b + "link set lo up") && ip(a + "link set va up") && ip(b + "link set vb up") &&
          NetnsTest::carrierSeen(a_.name(), {"va"}) && NetnsTest::carrierSeen(b_.name(), {"vb"});
    vaIndex_ = ifIndex(a_.c_str(), "va");
    vbIndex_ = ifIndex(b_.c_str(), "vb");
    ok_ = ok_ && vaIndex_ > 0 && vbIndex_ > 0;
  }
  TwoNamespaces(TwoNamespaces const&) = delete;
  TwoNamespaces& operator=(TwoNamespaces const&) = delete;

  bool ok() const { return ok_; }
  std::string const& a() const { return a_.name(); }
  std::string const& b() const { return b_.name(); }
  U32 vaIndex() const { return U32(vaIndex_); }
  U32 vbIndex() const { return U32(vbIndex_); }

  // IPv6 routes groups out of a device once the kernel has seen its carrier, which it
  // reports up to a second late: for the tests that send to one.
  bool ipv6GroupsRouted() const {
    return KelTest::runUntil([&] {
      return ipOut("-n " + a() + " -6 route show table local").find("multicast ff00::/8") != std::string::npos &&
             ipOut("-n " + b() + " -6 route show table local").find("multicast ff00::/8") != std::string::npos;
    });
  }

  // The device's link-local address ("fe80::..."), empty when it has none.
  std::string linkLocal(std::string const& ns, std::string const& dev) const {
    std::string const out = ipOut("-n " + ns + " -6 -o addr show dev " + dev + " scope link");
    size_t const at = out.find("inet6 ");
    if (at == std::string::npos) return "";
    size_t const from = at + 6;
    return out.substr(from, out.find('/', from) - from);
  }
  std::string mac(std::string const& ns, std::string const& dev) const {
    std::string const out = ipOut("-n " + ns + " -o link show dev " + dev);
    size_t const at = out.find("link/ether ");
    return at == std::string::npos ? "" : out.substr(at + 11, 17);
  }

  static int ifIndex(char const* ns, char const* dev) {
    int const s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, ns);
    if (s < 0) return 0;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
    int const r = ::ioctl(s, SIOCGIFINDEX, &ifr);
    ::close(s);
    return r == 0 ? ifr.ifr_ifindex : 0;
  }

 private:
  // Router solicitations and duplicate address detection off, before the device goes up.
  static bool quietIpv6(std::string const& ns, std::string const& dev) {
    std::string const conf = "/proc/sys/net/ipv6/conf/" + dev + "/";
    return NetnsTest::run("ip netns exec " + ns + " sh -c 'echo 0 > " + conf + "router_solicitations && echo 0 > " +
                          conf + "accept_dad'")
               .status == 0;
  }

  NetnsTest::ScratchNs a_{"orvudpa"};
  NetnsTest::ScratchNs b_{"orvudpb"};
  std::unique_ptr<NetnsTest::VethPair> veth_;
  bool ok_ = false;
  int vaIndex_ = 0;
  int vbIndex_ = 0;
};

// The one pair of the program, made by the first fixture that asks (null outside the sandbox).
inline TwoNamespaces* sharedNamespaces() {
  static std::unique_ptr<TwoNamespaces> const made(KelTest::inNetSandbox() ? new TwoNamespaces : nullptr);
  return made.get();
}

// One datagram as a peer socket saw it.
struct Datagram {
  bool got = false;
  std::string bytes;
  std::string src;
  U16 srcPort = 0;
  int tos = -1;  // IPv4 only
};

// A UDP socket of a namespace, bound to an address of it (empty: any) and a port (0: any).
class Peer {
 public:
  Peer(std::string const& ns, bool v6, std::string const& addr = "", U16 port = 0) : v6_(v6) {
    fd_ = netnsSocketAt(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ns.c_str());
    int const on = 1;
    if (fd_ < 0) return;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (!v6) ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    sockaddr_storage local = name(addr.empty() ? (v6 ? "::" : "0.0.0.0") : addr, port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length()) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(Peer const&) = delete;
  Peer& operator=(Peer const&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  U16 port() const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  }
  // Multicast out of the interface with this index.
  void multicastIfIs(U32 index) {
    if (v6_) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    } else {
      ip_mreqn m{};
      m.imr_ifindex = int(index);
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
  }
  bool sendTo(std::string const& bytes, std::string const& dst, U16 port) const {
    sockaddr_storage to = name(dst, port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length()) ==
           ssize_t(bytes.size());
  }
  // The next datagram within waitMs.
  Datagram receive(int waitMs = 2000) const {
    Datagram d;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return d;
    std::string buf(65536, '\0');
    sockaddr_storage from{};
    alignas(cmsghdr) char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t const n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return d;
    d.got = true;
    d.bytes = buf.substr(0, size_t(n));
    char text[INET6_ADDRSTRLEN] = {};
    if (v6_) {
      auto const& s = reinterpret_cast<sockaddr_in6&>(from);
      ::inet_ntop(AF_INET6, &s.sin6_addr, text, sizeof text);
      d.srcPort = ntohs(s.sin6_port);
    } else {
      auto const& s = reinterpret_cast<sockaddr_in&>(from);
      ::inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
      d.srcPort = ntohs(s.sin_port);
    }
    d.src = text;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) d.tos = *CMSG_DATA(c);
    return d;
  }

 private:
  sockaddr_storage name(std::string const& addr, U16 port) const {
    sockaddr_storage s{};
    if (v6_) {
      auto& a = reinterpret_cast<sockaddr_in6&>(s);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    }
    return s;
  }
  socklen_t length() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  bool v6_;
  int fd_ = -1;
  bool ok_ = false;
};

// tcpdump on a device of a namespace, for at most 10 seconds; stopped by its process id when
// the object goes.
class Tcpdump {
 public:
  // -v, at most `count` packets.
  Tcpdump(std::string const& ns, std::string const& dev, std::string const& filter, int count)
      : Tcpdump(ns, {"-l", "-n", "-v", "-c", std::to_string(count), "-i", dev, filter}) {}
  ~Tcpdump() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!out_.empty()) {
      ::unlink(out_.c_str());
      ::unlink(err_.c_str());
    }
  }
  Tcpdump(Tcpdump const&) = delete;
  Tcpdump& operator=(Tcpdump const&) = delete;

  // Capturing has begun.
  bool ready(double seconds = KelTest::waitBound) const {
    return waitFor([&] { return fileText(err_).find("listening on") != std::string::npos; }, seconds);
  }
  // What it printed once it has exited (the count reached) or the time is up.
  std::string output(double seconds = KelTest::waitBound) {
    bool const exited = waitFor([&] { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, seconds);
    if (exited) pid_ = -1;
    return fileText(out_);
  }

 protected:
  // tcpdump with these arguments.
  Tcpdump(std::string const& ns, std::vector<std::string> const& args) {
    char path[] = "/tmp/orvan-udp-dump-XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0) return;
    ::close(fd);
    out_ = path;
    err_ = out_ + ".err";
    // Made before the fork: the child only execs.
    std::vector<std::string> words = {"timeout", "60", "ip", "netns", "exec", ns, "tcpdump"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int const o = ::open(out_.c_str(), O_WRONLY | O_TRUNC);
      int const e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }

 private:
  template <class Pred>
  static bool waitFor(Pred pred, double seconds) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ::poll(nullptr, 0, 10);
    }
    return true;
  }

  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

// A temporary file's name, the file removed with the object.
struct TempFile {
  TempFile() {
    char p[] = "/tmp/orvan-dgram-file-XXXXXX";
    int const fd = ::mkstemp(p);
    if (fd >= 0) ::close(fd);
    path = p;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  TempFile(TempFile const&) = delete;
  TempFile& operator=(TempFile const&) = delete;
  std::string path;
};

// tshark's decoding of at most `count` packets that tcpdump captured: one line per packet,
// the fields asked for separated by tabs. (tshark's own live capture may miss what is sent
// right after it reports that it is capturing.)
class Tshark : private TempFile, public Tcpdump {
 public:
  Tshark(std::string const& ns, std::string const& dev, std::string const& filter, int count)
      : Tcpdump(ns, {"-n", "-U", "-c", std::to_string(count), "-i", dev, "-w", path, filter}) {}

  std::string decoded(std::vector<std::string> const& fields, double seconds = KelTest::waitBound) {
    output(seconds);
    std::string cmd = "tshark -n -r " + path + " -T fields";
    for (std::string const& f : fields) cmd += " -e " + f;
    return NetnsTest::run(cmd).out;
  }
};

inline bool readable(int fd, int waitMs = 2000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1;
}

inline std::string bytesOf(Orvan::Pkt& p) {
  std::string s;
  for (U32 i = 0; i < p.numIovecs(); ++i) s.append(static_cast<char const*>(p.ioVec()[i].iov_base), p.ioVec()[i].iov_len);
  return s;
}

inline std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// Writes down callbacks ("mode", "fileDesc", "txSrcIpAddr 0.0.0.0", ...) and, at each
// readable report, takes every packet rxPkt() gives.
struct Watch : Orvan::UdpPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<std::string> seen;
  std::vector<Orvan::Pkt::Ptr> received;
  bool drain = true;
  void onReadableCount() override {
    seen.push_back("readableCount");
    while (drain) {
      Orvan::Pkt::Ptr const p = notifier()->rxPkt();
      if (!p) break;
      received.push_back(p);
    }
  }
  void onWritableCount() override { seen.push_back("writableCount"); }
  void onMode() override { seen.push_back("mode " + stringValue(notifier()->mode())); }
  void onNetNs() override { seen.push_back("netNs"); }
  void onFileDesc() override { seen.push_back(notifier()->fileDesc() ? "fileDesc set" : "fileDesc gone"); }
  void onTxSrcIpAddr() override { seen.push_back("txSrcIpAddr " + notifier()->txSrcIpAddr().stringValue()); }
  void onTxSrcIp6Addr() override { seen.push_back("txSrcIp6Addr " + notifier()->txSrcIp6Addr().stringValue()); }
  void onTxIfIndex() override { seen.push_back("txIfIndex " + std::to_string(notifier()->txIfIndex())); }
  void onRxPortLocal() override { seen.push_back("rxPortLocal"); }
  bool saw(std::string const& s) const { return std::find(seen.begin(), seen.end(), s) != seen.end(); }
};

// Every test of a UDP module: the sandbox, captured traces and manual time, and the one pair
// of namespaces.
class UdpPamTest : public KelTest::PlatformTest {
 protected:
  // Made once for the program, at the first suite.
  static void SetUpTestSuite() { net_ = sharedNamespaces(); }
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    ASSERT_TRUE(net_ && net_->ok()) << "the namespaces and the veth pair could not be made";
    PlatformTest::SetUp();
    home_ = NetnsTest::threadNs();
  }

  // The namespace the test thread is in, and stays in.
  U64 home() const { return home_; }
  static TwoNamespaces& net() { return *net_; }

  // A disabled module in namespace a().
  static Kel::Ptr<Orvan::UdpPam> pamInA(bool v6 = false, char const* name = "udpPam") {
    Kel::Ptr<Orvan::UdpPam> pam = Orvan::udpPamFactory(name);
    pam->netNsIs(net().a().c_str());
    pam->ipv6EnIs(v6);
    return pam;
  }

  U32 traced(int level, std::string const& prefix) const { return traces_->count("UdpPam", level, prefix); }

  inline static TwoNamespaces* net_ = nullptr;
  U64 home_ = 0;
};

}  // namespace DgramTest
