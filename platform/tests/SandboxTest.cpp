#include <Kel/Types.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Shell.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using KelTest::shell;

std::set<std::string> entries(char const* dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

U64 nsInode(std::string const& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? U64(st.st_ino) : 0;
}

TEST(Sandbox, HoldsOnlyLoopbackUpAndAnEmptyRunDirectory) {
  KELTEST_NEED_SANDBOX();
  std::string out;
  ASSERT_TRUE(shell("ip -o link show", &out)) << out;
  EXPECT_NE(out.find("1: lo: <LOOPBACK,UP,LOWER_UP>"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // sysfs was mounted inside: it lists this namespace's interfaces.
  EXPECT_EQ(entries("/sys/class/net"), std::set<std::string>{"lo"});
  struct statfs fs;
  ASSERT_EQ(::statfs("/var/run/netns", &fs), 0);
  EXPECT_EQ(fs.f_type, TMPFS_MAGIC);
  EXPECT_TRUE(entries("/var/run/netns").empty());
}

// Namespaces and interfaces made inside with the system's own tools stay inside: seen from
// the process that started the program (a shell or the test driver) they do not exist.
TEST(Sandbox, WhatATestMakesIsNotSeenOutside) {
  KELTEST_NEED_SANDBOX();
  struct Cleanup {
    ~Cleanup() {
      shell("ip link del orvanSbx0");
      shell("ip netns del orvan-sandbox-x");
    }
  } cleanup;
  std::string out;
  ASSERT_TRUE(shell("ip netns add orvan-sandbox-x", &out)) << out;
  ASSERT_TRUE(shell("ip link add orvanSbx0 type veth peer name orvanSbx1 netns orvan-sandbox-x", &out)) << out;
  EXPECT_TRUE(shell("ip link show orvanSbx0", &out)) << out;
  EXPECT_TRUE(shell("ip netns exec orvan-sandbox-x ip link show orvanSbx1", &out)) << out;
  EXPECT_EQ(entries("/var/run/netns"), std::set<std::string>{"orvan-sandbox-x"});

  std::string const outside = "/proc/" + std::to_string(::getppid()) + "/ns/";
  U64 const outsideNet = nsInode(outside + "net");
  if (outsideNet == 0) GTEST_SKIP() << "cannot look outside: " << outside << " is not readable";
  ASSERT_NE(outsideNet, nsInode("/proc/self/ns/net")) << "the parent is not outside the sandbox";
  std::string const enter = "nsenter --net=" + outside + "net --mount=" + outside + "mnt ";
  std::string links, netns;
  if (!shell(enter + "ip -o link show", &links)) {
    GTEST_SKIP() << "cannot look outside: " << links;
  }
  EXPECT_EQ(links.find("orvanSbx"), std::string::npos) << links;
  shell(enter + "ip netns list", &netns);
  EXPECT_EQ(netns.find("orvan-sandbox-x"), std::string::npos) << netns;
}

struct Namespaces {
  U64 user, mnt, net;
  bool operator==(Namespaces const&) const = default;
};

Namespaces current() {
  return {nsInode("/proc/self/ns/user"), nsInode("/proc/self/ns/mnt"), nsInode("/proc/self/ns/net")};
}

// Where the sandbox cannot be made the process stays where it was; where it can, it is in
// new mount and network namespaces (and, without root, a new user namespace). Each case runs
// in a child of its own, which exits with 0 when it entered and 1 when it declined cleanly.
TEST(Sandbox, NotPermittedLeavesTheProcessAsItWas) {
  KELTEST_NEED_SANDBOX();
  enum Outcome { entered = 0, declined = 1, noOtherUser = 2, either = -1 };
  struct Case {
    char const* name;
    bool asNobody;
    long refused;  // -1: nothing
    Outcome outcome;
  } const cases[] = {
      {"root, unshare refused", false, SYS_unshare, declined},
      {"root, mount refused after the unshare", false, SYS_mount, declined},
      {"root, nothing refused", false, -1, entered},
      {"without root, unshare refused", true, SYS_unshare, declined},
      {"without root, mount refused", true, SYS_mount, declined},
      // Only where the kernel lets users make user namespaces.
      {"without root, nothing refused", true, -1, either},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (c.asNobody) {
        // Not possible when the program itself runs in a user namespace of one user.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(noOtherUser);
        // As a program started by that user would be; the change of user made it undumpable,
        // which hides its own /proc files (uid_map) from it.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      }
      Namespaces const before = current();
      if (before.net == 0) ::_exit(11);
      if (c.refused >= 0 && !KelTest::refuseSyscall(c.refused, EPERM)) ::_exit(12);
      bool const in = KelTest::enterNetSandbox();
      Namespaces const after = current();
      if (in != KelTest::inNetSandbox()) ::_exit(13);
      if (!in) ::_exit(after == before ? declined : 14);
      bool const userMoved = after.user != before.user;
      if (after.mnt == before.mnt || after.net == before.net || userMoved != c.asNobody) ::_exit(15);
      ::_exit(entered);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int const code = WEXITSTATUS(status);
    if (code == noOtherUser) {
      std::printf("note: %s: cannot become another user here\n", c.name);
    } else if (c.outcome == either) {
      EXPECT_TRUE(code == entered || code == declined) << "exit " << code;
      if (code == declined) std::printf("note: %s: no user namespace for this user here\n", c.name);
    } else {
      EXPECT_EQ(code, c.outcome);
    }
  }
}

// A runner that cannot make the sandbox must not pass green where it is required (CI sets
// KELTEST_REQUIRE_SANDBOX): the test program runs again with unshare refused, once with the
// variable and once without, and a sandbox test of it fails or skips.
TEST(Sandbox, ARequiredSandboxThatCannotBeMadeFailsTheTest) {
  struct Case {
    bool required;
    int exitCode;
    char const* mark;
  } const cases[] = {{false, 0, "[  SKIPPED ] Sandbox.HoldsOnlyLoopbackUpAndAnEmptyRunDirectory"},
                     {true, 1, "[  FAILED  ] Sandbox.HoldsOnlyLoopbackUpAndAnEmptyRunDirectory"}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.required ? "required" : "not required");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (!KelTest::refuseSyscall(SYS_unshare, EPERM)) ::_exit(90);
      if (c.required)
        ::setenv("KELTEST_REQUIRE_SANDBOX", "1", 1);
      else
        ::unsetenv("KELTEST_REQUIRE_SANDBOX");
      char filter[] = "--gtest_filter=Sandbox.HoldsOnlyLoopbackUpAndAnEmptyRunDirectory";
      char* argv[] = {filter, filter, nullptr};
      ::execv("/proc/self/exe", argv);
      ::_exit(91);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << text;
    EXPECT_NE(text.find(c.mark), std::string::npos) << text;
  }
}

}  // namespace
