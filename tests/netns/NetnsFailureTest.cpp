// Failure paths a privileged process never meets: forked children without capabilities, or
// with one system call refused by the kernel, and death tests for the close assertions.
#include "NetnsTestSupport.h"

#include <Orvan/NetnsUtils.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using NetnsTest::inodeOf;
using NetnsTest::ip;
using NetnsTest::ScratchNs;
using NetnsTest::threadNs;

class NetnsFailureTest : public NetnsTest::NetnsFixture {
 protected:
  // One named namespace apart from the program's own.
  void SetUp() override {
    NetnsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ip("netns add " + other_.name()));
  }

  ScratchNs other_;
};

// Without the privilege to change namespaces a thread stays where it is: validateNetNs tells
// which names it can enter without trying to come back, and creating fails at the step the
// kernel refuses, leaving no file behind.
TEST_F(NetnsFailureTest, WithoutPrivilegeValidationAndCreationFailCleanly) {
  std::string const other = other_.name();
  int status = KelTest::inChild(
      [&] {
        U64 const here = threadNs();
        bool valid = true;
        if (Orvan::validateNetNs(other, &valid) != 0 || valid) return 1;
        valid = false;
        if (Orvan::validateNetNs(Orvan::DEFAULT_NS, &valid) != 0 || !valid) return 2;
        if (threadNs() != here) return 3;
        if (errorTraces("Cannot setns /proc/self/ns/net") != 0) return 4;

        ScratchNs ns;
        traces_->clear();
        errno = 0;
        if (Orvan::netNsAdd(ns.c_str()) != -1 || errno != EPERM) return 5;
        if (errorTraces("Cannot unshare " + ns.path() + " : Operation not permitted") != 1) return 6;
        if (Orvan::netNsExists(ns.c_str()) || threadNs() != here) return 7;

        // The default name needs no new namespace, only the mount, which is refused.
        traces_->clear();
        errno = 0;
        if (Orvan::netNsAdd(Orvan::DEFAULT_NS) != -1 || errno != EPERM) return 8;
        std::string const defaultPath = NetnsTest::nsPath(Orvan::DEFAULT_NS);
        if (errorTraces("Cannot mount /proc/self/ns/net - " + defaultPath + " : Operation not permitted") != 1)
          return 9;
        if (Orvan::netNsExists(Orvan::DEFAULT_NS)) return 10;
        return threadNs() == here ? 0 : 11;
      },
      true);
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

// Each step of netNsAdd refused in turn: -1 with that step's errno, its trace, no file under
// the name, and the thread back where it started unless the way back itself was refused.
TEST_F(NetnsFailureTest, ARefusedStepOfNetNsAddLeavesNoNameBehind) {
  struct Case {
    char const* what;
    long nr;
    int err;
    char const* traces[2];  // "%s": the namespace file
    bool home;
  } const cases[] = {
      {"unshare", SYS_unshare, ENOSPC, {"Cannot unshare %s : No space left on device"}, true},
      {"mount", SYS_mount, EROFS, {"Cannot mount /proc/self/ns/net - %s : Read-only file system"}, true},
      {"setns back", SYS_setns, ENOMEM, {"Cannot setns /proc/self/ns/net : Cannot allocate memory"}, false},
      {"lo flags",
       SYS_ioctl,
       EACCES,
       {"Error getting flags for kernel interface lo: Permission denied (13)",
        "Cannot configure interface lo. : Permission denied"},
       true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchNs ns;
    int status = KelTest::inChild([&] {
      U64 const here = threadNs();
      if (!KelTest::refuseSyscall(c.nr, c.err)) return 90;
      traces_->clear();
      errno = 0;
      if (Orvan::netNsAdd(ns.c_str()) != -1 || errno != c.err) return 1;
      for (char const* t : c.traces) {
        char trace[256];
        std::snprintf(trace, sizeof trace, t ? t : "", ns.path().c_str());
        if (t && errorTraces(trace) != 1) return 2;
      }
      if (Orvan::netNsExists(ns.c_str())) return 3;
      return (threadNs() == here) == c.home ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "check that failed in the child";
  }
}

// The way back refused after validateNetNs entered the namespace: the caller learns it, and
// where its thread is.
TEST_F(NetnsFailureTest, ARefusedReturnFromValidationIsReported) {
  std::string const other = other_.name();
  U64 const otherNs = inodeOf(other_.path());
  int status = KelTest::inChild([&] {
    // validateNetNs opens its saved namespace first, then the namespace library opens the
    // namespace file: the two lowest free descriptors, in that order. Only the latter may
    // be entered.
    int const a = ::dup(0), b = ::dup(0);
    ::close(a);
    ::close(b);
    if (!KelTest::refuseSyscall(SYS_setns, EPERM, b)) return 90;
    traces_->clear();
    bool valid = false;
    errno = 0;
    if (Orvan::validateNetNs(other, &valid) != -1 || errno != EPERM || !valid) return 1;
    if (errorTraces("Cannot setns /proc/self/ns/net : Operation not permitted") != 1) return 2;
    return threadNs() == otherNs ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

TEST_F(NetnsFailureTest, RefusedMountsOfTheRunDirectoryAreReported) {
  struct Case {
    int err;
    char const* trace;
  } const cases[] = {
      {EPERM, "Shared mount of /var/run/netns failed: Operation not permitted"},
      // EINVAL reads as "no mount point yet": the bind mount is tried, and refused too.
      {EINVAL, "Bind mount /var/run/netns -> /var/run/netns failed: Invalid argument"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.trace);
    int status = KelTest::inChild([&] {
      if (!KelTest::refuseSyscall(SYS_mount, c.err)) return 90;
      traces_->clear();
      errno = 0;
      if (Orvan::remountNsRunDir() != -1 || errno != c.err) return 1;
      return errorTraces(c.trace) == 1 ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << "check that failed in the child";
  }
}

using NetnsFailureDeathTest = NetnsFailureTest;

// A descriptor just opened that does not close is a broken invariant.
TEST_F(NetnsFailureDeathTest, AFailedCloseStopsTheProcess) {
  std::string const other = other_.name();
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* assertion;
  } const cases[] = {
      {"the new namespace file", [] { Orvan::netNsAdd("closing"); }, "close\\( fd \\) == 0"},
      {"the saved namespace",
       [&] {
         bool valid;
         Orvan::validateNetNs(other, &valid);
       },
       "close\\( curr_netns_fd \\) == 0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(
        {
          if (!KelTest::refuseSyscall(SYS_close, EIO)) std::abort();
          c.call();
        },
        std::string("Assertion failed: NetnsUtils: ") + c.assertion);
  }
}

}  // namespace
