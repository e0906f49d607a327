#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Time.h>
#include <Nemvo/Nemvo.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

U64 inodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? U64(st.st_ino) : 0;
}

U64 inodeOf(char const* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? U64(st.st_ino) : 0;
}

U64 threadNs() { return inodeOf("/proc/thread-self/ns/net"); }

// The namespace a socket was made in, as the kernel reports it.
U64 socketNs(int s) {
  int ns = ::ioctl(s, SIOCGSKNS);
  if (ns < 0) return 0;
  U64 ino = inodeOf(ns);
  ::close(ns);
  return ino;
}

// A network namespace pinned under a name, as a namespace file is: a thread leaves for a new
// namespace and bind-mounts its own namespace onto the file. Unpinned at the end of the test.
class PinnedNs {
 public:
  explicit PinnedNs(char const* name) : PinnedNs(runPath(name)) {}
  // On a file of any path.
  explicit PinnedNs(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd < 0) return;
    ::close(fd);
    bool pinned = false;
    std::thread([&] {
      pinned = ::unshare(CLONE_NEWNET) == 0 &&
               ::mount("/proc/thread-self/ns/net", path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }).join();
    if (pinned) inode_ = inodeOf(path_.c_str());
  }
  ~PinnedNs() {
    ::umount2(path_.c_str(), MNT_DETACH);
    ::unlink(path_.c_str());
  }
  PinnedNs(PinnedNs const&) = delete;
  PinnedNs& operator=(PinnedNs const&) = delete;
  U64 inode() const { return inode_; }  // 0 when it could not be pinned

 private:
  static std::string runPath(char const* name) {
    char path[4096];
    netnsRunPath(path, sizeof path, name);
    return path;
  }

  std::string path_;
  U64 inode_ = 0;
};

TEST(NemvoRunPath, NamesAFileDirectlyInsideTheRunDirectory) {
  std::string const longName(5000, 'n');
  struct Case {
    char const* name;
    size_t size;
    char const* path;
    int err;  // 0: success
  } const cases[] = {
      {"blue", 4096, "/var/run/netns/blue", 0},
      {"", 4096, "/var/run/netns", 0},
      {nullptr, 4096, "/var/run/netns", 0},
      {"blue", sizeof "/var/run/netns/blue", "/var/run/netns/blue", 0},
      // A truncated path could name another namespace, and a separator could leave the run
      // directory: both give an empty path.
      {"blue", sizeof "/var/run/netns/blue" - 1, "", ENAMETOOLONG},
      {longName.c_str(), 4096, "", ENAMETOOLONG},
      {"../blue", 4096, "", EINVAL},
      {"a/b", 4096, "", EINVAL},
      {".", 4096, "", EINVAL},
      {"..", 4096, "", EINVAL},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name ? std::string(c.name).substr(0, 20) : "(null)");
    char buf[4096] = "garbage";
    errno = 0;
    int rc = netnsRunPath(buf, c.size, c.name);
    EXPECT_EQ(rc, c.err ? -1 : 0);
    if (c.err) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_STREQ(buf, c.path);
  }
  EXPECT_STREQ(DEFAULT_NS, "default");
}

// No namespace file is pinned as "default": the process's own namespace stands in, and a
// socket there needs no namespace switch, hence no privilege.
TEST(NemvoDefault, SocketInTheProcessNamespaceWithoutPrivilege) {
  U64 const here = threadNs();
  ASSERT_NE(here, 0u);
  int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
  ASSERT_GE(s, 0) << netnsGetTracebuffer();
  EXPECT_EQ(socketNs(s), here);
  ::close(s);
  EXPECT_EQ(threadNs(), here);

  int status = KelTest::inChild([] {
    int u = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
    if (u < 0) return 1;
    if (setnsByName(DEFAULT_NS, CLONE_NEWNET) != 0) return 2;  // already there
    int ns = getnsByName(DEFAULT_NS, CLONE_NEWNET);
    if (ns < 0 || inodeOf(ns) != threadNs()) return 3;
    return 0;
  }, true);
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

class NemvoTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    KELTEST_NEED_SANDBOX();
    PlatformTest::SetUp();
  }
};

TEST_F(NemvoTest, UnreachableNamesKeepErrnoAndDescribeTheStep) {
  struct Fn {
    char const* what;
    int (*call)(char const*);
  } const fns[] = {
      {"setnsByName", [](char const* n) { return setnsByName(n, CLONE_NEWNET); }},
      {"getnsByName", [](char const* n) { return getnsByName(n, CLONE_NEWNET); }},
      {"netnsSocketAt", [](char const* n) { return netnsSocketAt(AF_INET, SOCK_DGRAM, 0, n); }},
  };
  struct Name {
    char const* name;
    int err;
    char const* text;
  } const names[] = {
      {"blue", ENOENT, "open /var/run/netns/blue: No such file or directory"},
      {"../blue", EINVAL, "name ../blue: Invalid argument"},
      {"", EINVAL, "name : Invalid argument"},
      {nullptr, EINVAL, "name (null): Invalid argument"},
  };
  U64 const here = threadNs();
  int const descriptors = KelTest::openDescriptors();
  for (auto const& f : fns) {
    for (auto const& n : names) {
      SCOPED_TRACE(std::string(f.what) + " " + (n.name ? n.name : "(null)"));
      errno = 0;
      EXPECT_EQ(f.call(n.name), -1);
      EXPECT_EQ(errno, n.err);
      EXPECT_STREQ(netnsGetTracebuffer(), n.text);
    }
  }
  EXPECT_EQ(threadNs(), here);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

// With a namespace "blue" pinned, apart from the one the test runs in (here).
class NemvoNamedTest : public NemvoTest {
 protected:
  void SetUp() override {
    NemvoTest::SetUp();
    if (IsSkipped()) return;
    blue_.emplace("blue");
    here_ = threadNs();
    ASSERT_NE(blue_->inode(), 0u) << "could not pin a namespace";
    ASSERT_NE(blue_->inode(), here_);
  }
  void TearDown() override {
    blue_.reset();
    NemvoTest::TearDown();
  }
  U64 blue() const { return blue_->inode(); }

  std::optional<PinnedNs> blue_;
  U64 here_ = 0;
};

TEST_F(NemvoNamedTest, SocketsInANamedNamespaceLeaveTheThreadWhereItWas) {
  int const descriptors = KelTest::openDescriptors();

  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int s = netnsSocketAt(AF_INET, type | SOCK_CLOEXEC, 0, "blue");
    ASSERT_GE(s, 0) << netnsGetTracebuffer();
    EXPECT_EQ(socketNs(s), blue());
    EXPECT_EQ(threadNs(), here_);
    ::close(s);
  }
  int nl = netnsSocketAt(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0 /* NETLINK_ROUTE */, "blue");
  ASSERT_GE(nl, 0) << netnsGetTracebuffer();
  EXPECT_EQ(socketNs(nl), blue());
  ::close(nl);

  // The socket call itself fails inside the namespace: its errno survives the way back.
  errno = 0;
  EXPECT_EQ(netnsSocketAt(-1, SOCK_DGRAM, 0, "blue"), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_STREQ(netnsGetTracebuffer(), "socket blue: Address family not supported by protocol");
  EXPECT_EQ(netnsSocketAt(-1, SOCK_DGRAM, 0, DEFAULT_NS), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
  EXPECT_STREQ(netnsGetTracebuffer(), "socket default: Address family not supported by protocol");

  EXPECT_EQ(threadNs(), here_);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

TEST_F(NemvoNamedTest, SetnsByNameMovesOnlyTheCallingThread) {
  int const descriptors = KelTest::openDescriptors();
  std::thread([&] {
    EXPECT_EQ(setnsByName("blue", CLONE_NEWNET), 0) << netnsGetTracebuffer();
    EXPECT_EQ(threadNs(), blue());
    EXPECT_EQ(setnsByName("blue", CLONE_NEWNET), 0) << netnsGetTracebuffer();
    // From inside another namespace the default is still the process's own.
    int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
    ASSERT_GE(s, 0) << netnsGetTracebuffer();
    EXPECT_EQ(socketNs(s), here_);
    ::close(s);
    EXPECT_EQ(threadNs(), blue());
    EXPECT_EQ(setnsByName(DEFAULT_NS, CLONE_NEWNET), 0) << netnsGetTracebuffer();
    EXPECT_EQ(threadNs(), here_);
  }).join();
  EXPECT_EQ(threadNs(), here_);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

// Each thread has its own failure text, empty until its first failure; the process's own
// namespace is the same descriptor whichever thread asks and wherever that thread is.
TEST_F(NemvoNamedTest, PerThreadTextAndTheProcessNamespaceFromAMovedThread) {
  int const own = Nemvo::processNamespaceFd();
  ASSERT_GE(own, 0);
  EXPECT_EQ(inodeOf(own), here_);
  EXPECT_EQ(netnsSocketAt(AF_INET, SOCK_DGRAM, 0, "orvan-missing"), -1);
  std::thread([&] {
    EXPECT_STREQ(netnsGetTracebuffer(), "");
    EXPECT_EQ(setnsByName("blue", CLONE_NEWNET), 0) << netnsGetTracebuffer();
    EXPECT_EQ(Nemvo::processNamespaceFd(), own);
    EXPECT_EQ(inodeOf(Nemvo::processNamespaceFd()), here_);
    EXPECT_EQ(netnsSocketAt(-1, SOCK_DGRAM, 0, "blue"), -1);
    EXPECT_STREQ(netnsGetTracebuffer(), "socket blue: Address family not supported by protocol");
  }).join();
  EXPECT_STREQ(netnsGetTracebuffer(), "open /var/run/netns/orvan-missing: No such file or directory");
}

TEST_F(NemvoNamedTest, GetnsByNameGivesTheCallerItsOwnDescriptor) {
  struct Case {
    char const* name;
    U64 inode;
  } const cases[] = {{"blue", blue()}, {DEFAULT_NS, here_}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    int a = getnsByName(c.name, CLONE_NEWNET);
    int b = getnsByName(c.name, CLONE_NEWNET);
    ASSERT_GE(a, 0) << netnsGetTracebuffer();
    ASSERT_GE(b, 0) << netnsGetTracebuffer();
    EXPECT_NE(a, b);
    EXPECT_EQ(inodeOf(a), c.inode);
    EXPECT_EQ(inodeOf(b), c.inode);
    EXPECT_TRUE(::fcntl(a, F_GETFD) & FD_CLOEXEC);
    ::close(a);
    ::close(b);
  }
  // Closing what it was given leaves the process default working.
  int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
  ASSERT_GE(s, 0) << netnsGetTracebuffer();
  EXPECT_EQ(socketNs(s), here_);
  ::close(s);
}

TEST_F(NemvoTest, APinnedDefaultWinsOverTheProcessNamespace) {
  PinnedNs pinned(DEFAULT_NS);
  ASSERT_NE(pinned.inode(), 0u);
  U64 const here = threadNs();
  int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
  ASSERT_GE(s, 0) << netnsGetTracebuffer();
  EXPECT_EQ(socketNs(s), pinned.inode());
  EXPECT_EQ(threadNs(), here);
  ::close(s);
}

// A namespace file that nothing is mounted on yet is no namespace: callers tell it from a
// missing one by EINVAL.
TEST_F(NemvoTest, AFileNotYetMountedIsRefusedWithEinval) {
  char path[4096];
  netnsRunPath(path, sizeof path, "unmounted");
  int fd = ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  U64 const here = threadNs();
  errno = 0;
  EXPECT_EQ(netnsSocketAt(AF_INET, SOCK_DGRAM, 0, "unmounted"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(netnsGetTracebuffer(), "setns unmounted: Invalid argument");
  errno = 0;
  EXPECT_EQ(setnsByName("unmounted", CLONE_NEWNET), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(threadNs(), here);
  ::unlink(path);
}

// netnsSocketAt remembers, per thread, where a name led the last time, to take the short
// path next time. What it remembers must never decide where a socket is made: the thread
// and the names move behind its back here, and every socket must still land where the name
// leads now, the thread staying where it is.
TEST_F(NemvoNamedTest, WhatSocketsRememberNeverDecidesWhereTheyAreMade) {
  int const descriptors = KelTest::openDescriptors();
  int const blueFd = getnsByName("blue", CLONE_NEWNET);
  int const homeFd = getnsByName(DEFAULT_NS, CLONE_NEWNET);
  ASSERT_GE(blueFd, 0);
  ASSERT_GE(homeFd, 0);
  auto socketNsOf = [](char const* name) {
    int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, name);
    U64 ns = s >= 0 ? socketNs(s) : 0;
    if (s >= 0) ::close(s);
    return ns;
  };
  // Learnt: the default is here, blue elsewhere.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(socketNsOf(DEFAULT_NS), here_);
    EXPECT_EQ(socketNsOf("blue"), blue());
  }
  {
    SCOPED_TRACE("the thread moved into blue without the library");
    ASSERT_EQ(::setns(blueFd, CLONE_NEWNET), 0);
    EXPECT_EQ(socketNsOf(DEFAULT_NS), here_);
    EXPECT_EQ(socketNsOf("blue"), blue());
    EXPECT_EQ(threadNs(), blue());
    ASSERT_EQ(::setns(homeFd, CLONE_NEWNET), 0);
  }
  {
    SCOPED_TRACE("the default pinned elsewhere");
    EXPECT_EQ(socketNsOf(DEFAULT_NS), here_);
    PinnedNs pinned(DEFAULT_NS);
    ASSERT_NE(pinned.inode(), 0u);
    EXPECT_EQ(socketNsOf(DEFAULT_NS), pinned.inode());
    EXPECT_EQ(threadNs(), here_);
  }
  EXPECT_EQ(socketNsOf(DEFAULT_NS), here_);
  {
    SCOPED_TRACE("a name learnt as elsewhere that now leads here, without privilege");
    // "mine" names this namespace, but the thread learns it from blue, as elsewhere.
    char path[4096];
    netnsRunPath(path, sizeof path, "mine");
    int fd = ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::mount("/proc/thread-self/ns/net", path, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::setns(blueFd, CLONE_NEWNET), 0);
    EXPECT_EQ(socketNsOf("mine"), here_);
    ASSERT_EQ(::setns(homeFd, CLONE_NEWNET), 0);
    int status = KelTest::inChild([] {
      // Without privilege the kernel names a socket's namespace by its cookie alone.
      auto cookie = [](int s) {
        U64 c = 0;
        socklen_t len = sizeof c;
        return s >= 0 && ::getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &c, &len) == 0 ? c : 0;
      };
      U64 const here = threadNs();
      int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, "mine");
      if (s < 0 || cookie(s) == 0 || cookie(s) != cookie(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))) return 1;
      // Blue, learnt as elsewhere too, is still refused.
      if (netnsSocketAt(AF_INET, SOCK_DGRAM, 0, "blue") != -1 || errno != EPERM) return 2;
      return threadNs() == here ? 0 : 3;
    }, true);
    EXPECT_EQ(status, 0) << "check that failed in the child";
    ::umount2(path, MNT_DETACH);
    ::unlink(path);
  }
  ::close(blueFd);
  ::close(homeFd);
  EXPECT_EQ(threadNs(), here_);
  EXPECT_EQ(KelTest::openDescriptors(), descriptors);
}

// A thread that found no default pinned may keep that absence for later sockets, but a pin
// made right after it learnt so must take the very next socket, and its removal give the
// process's namespace back: whether the run directory had long been quiet, changed in the
// same moment, or was replaced by another directory mounted over it.
TEST_F(NemvoTest, APinOfTheDefaultTakesTheNextSocketRightAfterItsAbsenceWasLearnt) {
  enum Kind {
    plain,      // the default pinned in the run directory
    mountOver,  // a fresh directory mounted over the run directory, the default pinned in it
    link,       // the default a link, from the start, to a missing file that is then pinned
  };
  struct Case {
    char const* what;
    bool quietFirst;  // the directory left unchanged for a while before the thread learns
    Kind kind;
  } const cases[] = {
      {"a quiet run directory", true, plain},
      {"a run directory changed the moment before", false, plain},
      {"a directory mounted over the quiet run directory", true, mountOver},
      {"a link to a missing file, pinned later", true, link},
  };
  char runDir[4096];
  ASSERT_EQ(netnsRunPath(runDir, sizeof runDir, nullptr), 0);
  char scratch[4096];
  ASSERT_EQ(netnsRunPath(scratch, sizeof scratch, "orvan-scratch"), 0);
  char defaultPath[4096];
  ASSERT_EQ(netnsRunPath(defaultPath, sizeof defaultPath, DEFAULT_NS), 0);
  // Outside the run directory: a change there changes none of its times.
  std::string const linkTarget = std::string(runDir) + "-orvan-target";
  auto socketNsOfDefault = [] {
    int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
    U64 ns = s >= 0 ? socketNs(s) : 0;
    if (s >= 0) ::close(s);
    return ns;
  };
  U64 const here = threadNs();
  // In a thread that has learnt nothing yet.
  auto learnThenPin = [&](Case const& c) {
    SCOPED_TRACE(c.what);  // a trace belongs to the thread that sets it
    // Sockets enough for the thread to learn the absence, whichever path each takes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(socketNsOfDefault(), here);
    if (c.kind == mountOver) {
      ASSERT_EQ(::mount("tmpfs", runDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    }
    {
      PinnedNs pinned(c.kind == link ? linkTarget : std::string(defaultPath));
      ASSERT_NE(pinned.inode(), 0u);
      EXPECT_EQ(socketNsOfDefault(), pinned.inode());
      EXPECT_EQ(socketNsOfDefault(), pinned.inode());
    }
    EXPECT_EQ(socketNsOfDefault(), here);
    if (c.kind == mountOver) {
      EXPECT_EQ(::umount2(runDir, MNT_DETACH), 0);
    }
    EXPECT_EQ(socketNsOfDefault(), here);
    EXPECT_EQ(threadNs(), here);
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory changes now: an entry made and removed.
    int fd = ::open(scratch, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::unlink(scratch), 0);
    if (c.kind == link) {
      ASSERT_EQ(::symlink(linkTarget.c_str(), defaultPath), 0);
    }
    if (c.quietFirst) {
      ASSERT_TRUE(KelTest::runUntilQuiet(runDir));
    }
    std::thread([&] { learnThenPin(c); }).join();
    if (c.kind == link) {
      EXPECT_EQ(::unlink(defaultPath), 0);
    }
  }
}

// A run directory only its owner may search: a thread that learnt there that no default was
// pinned, then gave up its identity, is refused the look as any such thread is, never given
// the process's namespace from what it kept.
TEST_F(NemvoTest, AThreadThatGaveUpItsIdentityIsRefusedALookItCouldOnceMake) {
  char runDir[4096];
  ASSERT_EQ(netnsRunPath(runDir, sizeof runDir, nullptr), 0);
  struct stat before;
  ASSERT_EQ(::stat(runDir, &before), 0);
  ASSERT_EQ(::chmod(runDir, 0700), 0);
  ASSERT_TRUE(KelTest::runUntilQuiet(runDir));
  constexpr int noOtherIdentity = 100;
  int status = KelTest::inChild([] {
    for (int i = 0; i < 3; ++i) {
      int s = netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS);
      if (s < 0) return 1;
      ::close(s);
    }
    if (::setresuid(65534, 65534, 65534) != 0) return noOtherIdentity;
    errno = 0;
    if (netnsSocketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, DEFAULT_NS) != -1 || errno != EACCES) return 2;
    return std::string(netnsGetTracebuffer()) == "open /var/run/netns/default: Permission denied" ? 0 : 3;
  });
  EXPECT_EQ(::chmod(runDir, before.st_mode & 07777), 0);
  if (status == noOtherIdentity) GTEST_SKIP() << "no other user to become in this sandbox";
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

TEST_F(NemvoNamedTest, WithoutPrivilegeANamedNamespaceIsRefused) {
  int status = KelTest::inChild([] {
    U64 const here = threadNs();
    errno = 0;
    if (netnsSocketAt(AF_INET, SOCK_DGRAM, 0, "blue") != -1 || errno != EPERM) return 1;
    if (std::string(netnsGetTracebuffer()) != "setns blue: Operation not permitted") return 2;
    if (setnsByName("blue", CLONE_NEWNET) != -1 || errno != EPERM) return 3;
    if (std::string(netnsGetTracebuffer()) != "setns blue: Operation not permitted") return 4;
    if (threadNs() != here) return 5;
    return 0;
  }, true);
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

using NemvoDeathTest = NemvoNamedTest;

TEST_F(NemvoDeathTest, AFailedReturnToTheSavedNamespaceStopsTheProcess) {
  EXPECT_DEATH(
      {
        // The namespace file is the first descriptor the call opens, so it takes the lowest
        // free number; the thread's own namespace, opened next, cannot be entered again.
        int lowest = ::dup(0);
        ::close(lowest);
        if (!KelTest::refuseSyscall(SYS_setns, EPERM, lowest)) std::abort();
        netnsSocketAt(AF_INET, SOCK_DGRAM, 0, "blue");
      },
      "Assertion failed: Nemvo: setns\\(saved, CLONE_NEWNET\\) == 0");
}

}  // namespace
