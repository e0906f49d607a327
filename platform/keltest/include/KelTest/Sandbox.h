#pragma once
#include <functional>


namespace KelTest {
// Call first in main(), before any thread exists: a private network and mount namespace for
// the whole test program (and a user namespace first when not root). Inside: only "lo", up; a
// tmpfs on /var/run with an empty /var/run/netns; a fresh sysfs on /sys, so /sys/class/net and
// the ip tool see this program's namespace. False, with the process left as it was, when it
// may not create them; privileged tests then skip.
bool enterNetSandbox();
// What the last call of enterNetSandbox() returned.
bool inNetSandbox();
// Whether a test that needs the sandbox must fail, not skip, without it: the environment
// sets KELTEST_REQUIRE_SANDBOX (CI does, so that a runner without namespace rights cannot
// pass green).
bool sandboxRequired();
// For failure paths that a privileged process never meets: from now on, in this process and
// its children, the system call nr fails with err, except when its first argument (as a
// 32-bit number) is exceptFirstArg (-1: no exception). It cannot be undone: call it in a
// forked child or a death test. False when the kernel refuses the filter.
bool refuseSyscall(long nr, int err, int exceptFirstArg = -1);
// The same for one socket option: setsockopt(fd, level, name, ...) fails with err, every other
// call passes, so that a step after other options can be made to fail alone.
bool refuseSockOpt(int level, int name, int err);
// The descriptors the process has open (the entries of /proc/self/fd, the listing's own
// included): equal before and after, nothing leaked.
int openDescriptors();
// Runs body in a forked child and returns its exit status: 0 when every check of body held,
// otherwise the number of the failing one (200 when the child did not exit). With dropCaps
// the child keeps no capability, so that namespace changes and mounts are refused to it as
// to any unprivileged process, root or not.
int inChild(std::function<int()> const& body, bool dropCaps = false);
}  // namespace KelTest

// Skips the current test unless the program runs inside its private network namespace; fails
// it instead where the sandbox is required.
#define KELTEST_NEED_SANDBOX()                                                                   \
  do {                                                                                           \
    if (!::KelTest::inNetSandbox()) {                                                            \
      if (::KelTest::sandboxRequired())                                                          \
        GTEST_FAIL() << "needs the network sandbox, which is required here and could not be made"; \
      GTEST_SKIP() << "needs the network sandbox";                                               \
    }                                                                                            \
  } while (0)
