#include <KelTest/Sandbox.h>

#include <Kel/Types.h>
#include <Nemvo/Nemvo.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace KelTest {
namespace {

bool sandboxed = false;

bool writeFile(char const* path, char const* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = std::strlen(text);
  bool ok = ::write(fd, text, len) == ssize_t(len);
  ::close(fd);
  return ok;
}

// Without root, a user namespace in which this process is root gives the rights the rest
// needs; what it can do is still limited to the namespaces created below.
bool enterUserNamespace() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  char map[64];
  std::snprintf(map, sizeof map, "0 %u 1\n", unsigned(uid));
  if (!writeFile("/proc/self/uid_map", map)) return false;
  // Without this the kernel refuses an unprivileged gid map.
  if (!writeFile("/proc/self/setgroups", "deny\n")) return false;
  std::snprintf(map, sizeof map, "0 %u 1\n", unsigned(gid));
  return writeFile("/proc/self/gid_map", map);
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// Inside the fresh mount and network namespaces: nothing done here is seen outside them.
bool prepareNamespaces() {
  // Mount events must not travel back to the host's mount tree.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The fixed run directory of named namespaces, private to this program.
  if (::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
  if (::mkdir("/var/run/netns", 0755) != 0) return false;
  // sysfs shows the network namespace of whoever mounted it: a fresh one makes
  // /sys/class/net list this program's interfaces.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
  return loopbackUp();
}

bool enterNamespaces(bool asUser) {
  if (asUser && !enterUserNamespace()) return false;
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  return prepareNamespaces();
}

// A user namespace cannot be left again, so without root the whole sequence is tried in a
// child first: only when it works there is this process changed.
bool permittedWithoutRoot() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(enterNamespaces(true) ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool enterNetSandbox() {
  sandboxed = false;
  bool asUser = ::geteuid() != 0;
  if (asUser && !permittedWithoutRoot()) return false;
  int oldMnt = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int oldNet = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  bool ok = oldMnt >= 0 && oldNet >= 0 && enterNamespaces(asUser);
  if (!ok && oldMnt >= 0 && oldNet >= 0) {
    // Back to where the program started (possible when the unshare itself succeeded).
    ::setns(oldMnt, CLONE_NEWNS);
    ::setns(oldNet, CLONE_NEWNET);
  }
  if (oldMnt >= 0) ::close(oldMnt);
  if (oldNet >= 0) ::close(oldNet);
  if (!ok) return false;
  Nemvo::defaultNamespaceRecapture();
  sandboxed = true;
  return true;
}

bool inNetSandbox() { return sandboxed; }

bool sandboxRequired() {
  char const* v = std::getenv("KELTEST_REQUIRE_SANDBOX");
  return v && *v && std::strcmp(v, "0") != 0;
}

#if defined(__x86_64__)
#define KELTEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KELTEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef KELTEST_AUDIT_ARCH
namespace {
// An argument's low half (these machines are little-endian), equal or not to a value.
struct ArgCheck {
  int arg;
  U32 value;
  bool equal;
};

// The call nr fails with err when every check holds; everything else passes.
bool refuseWhen(long nr, int err, std::vector<ArgCheck> const& checks) {
  size_t const allow = 5 + 2 * checks.size();  // the index of the last instruction
  std::vector<sock_filter> code;
  auto load = [&](size_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, U32(offset))); };
  auto allowUnless = [&](U32 value, bool equal) {
    U8 const skip = U8(allow - code.size() - 1), none = 0;
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, equal ? none : skip, equal ? skip : none));
  };
  load(offsetof(seccomp_data, arch));
  allowUnless(KELTEST_AUDIT_ARCH, true);
  load(offsetof(seccomp_data, nr));
  allowUnless(U32(nr), true);
  for (ArgCheck const& c : checks) {
    load(offsetof(seccomp_data, args) + sizeof(U64) * size_t(c.arg));
    allowUnless(c.value, c.equal);
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (U32(err) & SECCOMP_RET_DATA)));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}
}  // namespace
#endif

bool refuseSyscall(long nr, int err, int exceptFirstArg) {
#ifdef KELTEST_AUDIT_ARCH
  std::vector<ArgCheck> checks;
  if (exceptFirstArg >= 0) checks.push_back({0, U32(exceptFirstArg), false});
  return refuseWhen(nr, err, checks);
#else
  (void)nr;
  (void)err;
  (void)exceptFirstArg;
  return false;
#endif
}

bool refuseSockOpt(int level, int name, int err) {
#ifdef KELTEST_AUDIT_ARCH
  return refuseWhen(SYS_setsockopt, err, {{1, U32(level), true}, {2, U32(name), true}});
#else
  (void)level;
  (void)name;
  (void)err;
  return false;
#endif
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

int inChild(std::function<int()> const& body, bool dropCaps) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 200;
  if (pid == 0) {
    if (dropCaps) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
      if (::syscall(SYS_capset, &hdr, none) != 0) ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace KelTest
