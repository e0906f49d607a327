#pragma once
// The kernel's side of the namespace tests: throw-away names in the sandbox's /var/run/netns,
// veth pairs (this kernel has no dummy links), the ip tool as a peer, the identity of
// namespaces and sockets, and a fixture that fails a test which leaves the main thread
// outside the sandbox's namespace.
#include <Orvan/NetnsUtils.h>

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace NetnsTest {

inline U64 inodeOf(char const* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? U64(st.st_ino) : 0;
}
inline U64 inodeOf(std::string const& path) { return inodeOf(path.c_str()); }

inline U64 inodeOfFd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? U64(st.st_ino) : 0;
}

// The namespace the calling thread is in.
inline U64 threadNs() { return inodeOf("/proc/thread-self/ns/net"); }

// The namespace a socket was made in, as the kernel reports it (0: unknown).
inline U64 socketNs(int s) {
  int ns = ::ioctl(s, SIOCGSKNS);
  if (ns < 0) return 0;
  U64 ino = inodeOfFd(ns);
  ::close(ns);
  return ino;
}

inline std::string nsPath(std::string const& name) { return "/var/run/netns/" + name; }

// The mounts on a path, as /proc/self/mountinfo lists them: the optional fields of each
// ("shared:12 master:3"), one entry per mount stacked on it.
inline std::vector<std::string> mountsOn(std::string const& path) {
  std::vector<std::string> found;
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return found;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, field, optional;
    fields >> id >> parent >> dev >> root >> point >> options;
    if (point != real) continue;
    while (fields >> field && field != "-") optional += (optional.empty() ? "" : " ") + field;
    found.push_back(optional);
  }
  return found;
}

// Standard output of a shell command and its exit status; standard error is dropped.
struct Run {
  int status = -1;
  std::string out;
};
inline Run run(std::string const& cmd) {
  Run r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int const status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
// The ip tool: true when it succeeded.
inline bool ip(std::string const& args) { return run("ip " + args).status == 0; }
inline std::string ipOut(std::string const& args) { return run("ip " + args).out; }

// Until the kernel has seen the carrier of each device just set up ("state UP"), at most
// KelTest::waitBound: until then a link drops what is sent through it, and on a loaded machine
// the kernel sees it seconds late.
inline bool carrierSeen(std::string const& ns, std::vector<std::string> const& devs) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(KelTest::waitBound);
  for (std::string const& dev : devs)
    while (ipOut("-n " + ns + " -o link show dev " + dev).find(" state UP ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      ::poll(nullptr, 0, 10);
    }
  return true;
}

// Runs the ip tool over a batch of commands in a namespace.
inline bool batch(std::string const& ns, std::vector<std::string> const& commands) {
  std::string const file = "/tmp/orvan-batch-" + std::to_string(::getpid());
  {
    std::ofstream out(file);
    for (auto const& c : commands) out << c << '\n';
  }
  bool const ok = ip("-n " + ns + " -batch " + file);
  ::unlink(file.c_str());
  return ok;
}

// `count` permanent neighbours 10.1.x.y on one device: "neigh add" or "neigh del".
inline std::vector<std::string> neighbours(char const* verb, char const* dev, int count) {
  std::vector<std::string> out;
  char line[128];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "neigh %s 10.1.%d.%d lladdr 02:00:00:00:%02x:%02x dev %s nud permanent", verb,
                  i / 250, i % 250 + 2, i / 250, i % 250 + 2, dev);
    out.push_back(line);
  }
  return out;
}

// The lines of a text, without their ends.
inline std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The interfaces of a namespace as `ip -o link` lists them, one line each.
inline std::vector<std::string> links(std::string const& ns) { return lines(ipOut("-n " + ns + " -o link")); }

// What a new namespace holds: "lo" alone, and up.
inline bool onlyLoUp(std::string const& ns) {
  auto const l = links(ns);
  return l.size() == 1 && l[0].find(" lo: <LOOPBACK,UP") != std::string::npos;
}

// A name no other test of this program has used: "<prefix><n>".
inline std::string uniqueName(char const* prefix = "orvns") {
  static int n = 0;
  return prefix + std::to_string(++n);
}

// A namespace name of the test: whatever is mounted or left under it is removed at the end.
class ScratchNs {
 public:
  explicit ScratchNs(char const* prefix = "orvns") : name_(uniqueName(prefix)) {}
  ~ScratchNs() { remove(name_); }
  ScratchNs(ScratchNs const&) = delete;
  ScratchNs& operator=(ScratchNs const&) = delete;
  char const* c_str() const { return name_.c_str(); }
  std::string const& name() const { return name_; }
  std::string path() const { return nsPath(name_); }

  static void remove(std::string const& name) {
    std::string const p = nsPath(name);
    ::umount2(p.c_str(), MNT_DETACH);
    ::unlink(p.c_str());
  }

 private:
  std::string name_;
};

// A veth pair with its ends in two namespaces (the empty name: the test's own), removed with
// the object. Names of at most IFNAMSIZ - 1 bytes.
class VethPair {
 public:
  VethPair(std::string a, std::string aNs, std::string b, std::string bNs)
      : a_(std::move(a)), aNs_(std::move(aNs)) {
    ok_ = ip(in(aNs_) + "link add " + a_ + " type veth peer name " + b + (bNs.empty() ? "" : " netns " + bNs));
  }
  ~VethPair() {
    if (ok_) ip(in(aNs_) + "link del " + a_);  // takes the peer with it
  }
  VethPair(VethPair const&) = delete;
  VethPair& operator=(VethPair const&) = delete;
  bool ok() const { return ok_; }

  static std::string in(std::string const& ns) { return ns.empty() ? std::string() : "-n " + ns + " "; }

 private:
  std::string a_, aNs_;
  bool ok_ = false;
};

// Every namespace test: the sandbox, traces captured, and at the end the main thread back in
// the sandbox's namespace. A test that enters another one goes back with
// setNsByName(DEFAULT_NS); one that does not fails here, and is put back so that the next
// test starts where it should.
class NetnsFixture : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    PlatformTest::SetUp();
    home_ = inodeOfFd(sandboxNs());
    ASSERT_EQ(threadNs(), home_);
  }
  void TearDown() override {
    if (!IsSkipped() && threadNs() != home_) {
      ADD_FAILURE() << "the test left the main thread outside the sandbox's namespace";
      ::setns(sandboxNs(), CLONE_NEWNET);
    }
    PlatformTest::TearDown();
  }

  // Taken by the first test of the program, in the sandbox.
  static int sandboxNs() {
    static int const fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    return fd;
  }

  // Level-0 lines of the namespace functions' trace.
  U32 errorTraces(std::string_view prefix = {}) const { return traces_->count("NetnsUtils", 0, prefix); }

  U64 home_ = 0;
};

}  // namespace NetnsTest
