#pragma once
// The network of the state-machine tests: two namespaces made by the test and joined by a
// veth, the machine's ("m": 10.0.0.1/24, fd00::1/64, and 10.0.0.3 and fd00::3, which the
// kernel never picks as a source by itself) and the peer's ("p": 10.0.0.2/24, fd00::2/64); peer programs (python3, socat, tcpdump) run in either with
// `ip netns exec` and end with their test; the kernel's own view read back with ss and nstat.
#include <Ost/TimerWheel.h>

#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../netns/NetnsTestSupport.h"

extern char** environ;

namespace TcpTest {

inline double realNow() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Polls pred in real time, a few milliseconds apart, for at most seconds; the loop is not
// turned (see KelTest::runUntil for that).
template <class Pred>
bool waitFor(Pred pred, double seconds = KelTest::waitBound) {
  double const end = realNow() + seconds;
  while (!pred()) {
    if (realNow() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

// A program run in a namespace (`ip netns exec`, which execs it; the empty name: the test's
// own) in a process group of its own, its standard output and error read through a pipe.
// Killed with its group at the end.
class Peer {
 public:
  Peer(std::string const& ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Peer(Peer const&) = delete;
  Peer& operator=(Peer const&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // What it wrote so far, read without waiting.
  std::string const& output() {
    read(0);
    return text_;
  }
  // Reads until its output holds text, for at most seconds.
  bool waitOutput(std::string const& text, double seconds = KelTest::waitBound) {
    double const end = realNow() + seconds;
    while (text_.find(text) == std::string::npos) {
      double const left = end - realNow();
      if (left <= 0 || !read(int(left * 1000) + 1)) return text_.find(text) != std::string::npos;
    }
    return true;
  }
  // Waits for it to end by itself, for at most seconds; its output is read to the end.
  bool waitExit(double seconds = KelTest::waitBound) {
    bool const ok = waitFor(
        [&] {
          read(0);
          return ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        seconds);
    if (ok) {
      exited_ = true;
      while (read(0)) {
      }
    }
    return ok;
  }

 private:
  // One read of what is there, waiting at most ms; false at end of output or time.
  bool read(int ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t const n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string text_;
};

// A python3 program (the system's, which has what the peers need) with its arguments.
inline std::vector<std::string> python(std::string const& script, std::vector<std::string> const& args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-u", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The TCP_MD5SIG request of python3's socket s for a host peer address `addr` of family
// `fam` ('4' or '6') and the key `key` (bytes), written from the kernel's layout.
inline std::string const pyMd5Sig =
    "import socket,struct\n"
    "def md5sig(s, fam, addr, key):\n"
    "  if fam == '4':\n"
    "    a = struct.pack('=H', socket.AF_INET) + b'\\0\\0' + socket.inet_pton(socket.AF_INET, addr)\n"
    "  else:\n"
    "    a = struct.pack('=H', socket.AF_INET6) + b'\\0' * 6 + socket.inet_pton(socket.AF_INET6, addr)\n"
    "  s.setsockopt(6, 14, a.ljust(128, b'\\0') + struct.pack('=BBHI', 0, 0, len(key), 0) + key.ljust(80, b'\\0'))\n";

// The two namespaces and their veth for every test of the state machines, with the real
// timer wheel under the platform fixture's manual time.
class VethTest : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped()) return;
    for (NetnsTest::ScratchNs const* ns : {&m_, &p_}) {
      ASSERT_TRUE(NetnsTest::ip("netns add " + ns->name()));
      ASSERT_TRUE(NetnsTest::ip("-n " + ns->name() + " link set lo up"));
    }
    veth_ = std::make_unique<NetnsTest::VethPair>("orvm0", m_.name(), "orvp0", p_.name());
    ASSERT_TRUE(veth_->ok());
    for (auto const& [ns, dev, addrs] :
         {std::tuple{m_.name(), "orvm0", std::vector<std::string>{"10.0.0.1/24", "10.0.0.3/24", "fd00::1/64 nodad",
                                                                  "fd00::3/64 nodad preferred_lft 0"}},
          std::tuple{p_.name(), "orvp0", std::vector<std::string>{"10.0.0.2/24", "fd00::2/64 nodad"}}}) {
      for (auto const& a : addrs) ASSERT_TRUE(NetnsTest::ip("-n " + ns + " addr add " + a + " dev " + dev)) << a;
      ASSERT_TRUE(NetnsTest::ip("-n " + ns + " link set " + dev + " up"));
    }
    wheel_ = Ost::TimerWheel::TimerWheelIs();
  }
  void TearDown() override {
    wheel_ = nullptr;
    veth_.reset();
    NetnsFixture::TearDown();
  }

  std::string const& mNs() const { return m_.name(); }
  std::string const& pNs() const { return p_.name(); }

  // The kernel's sockets in a namespace, one line each, as `ss -Hn <args>` lists them.
  static std::vector<std::string> ss(std::string const& ns, std::string const& args) {
    return NetnsTest::lines(NetnsTest::run("ss -N " + ns + " -Hn " + args).out);
  }
  // A counter of /proc/net/netstat or snmp in a namespace ("TcpExtTCPMinTTLDrop").
  static unsigned long netstat(std::string const& ns, std::string const& counter) {
    std::istringstream in(NetnsTest::run("ip netns exec " + ns + " nstat -asz " + counter).out);
    std::string name;
    unsigned long value = 0;
    while (in >> name)
      if (name == counter && in >> value) return value;
    return 0;
  }
  // Waits in real time for a listener on the port in the namespace.
  static bool listening(std::string const& ns, int port) {
    return waitFor([&] { return !ss(ns, "-lt 'sport = :" + std::to_string(port) + "'").empty(); });
  }

  NetnsTest::ScratchNs m_{"orvm"}, p_{"orvp"};
  std::unique_ptr<NetnsTest::VethPair> veth_;
  Kel::Ptr<Ost::TimerWheel> wheel_;
};

}  // namespace TcpTest
