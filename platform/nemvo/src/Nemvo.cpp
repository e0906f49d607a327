#include <Nemvo/Nemvo.h>

#include <Kel/Assert.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
char const* DEFAULT_NS = "default";
}

namespace {

char const runDir[] = "/var/run/netns";
char const processNs[] = "/proc/self/ns/net";
char const threadNs[] = "/proc/thread-self/ns/net";
constexpr size_t pathSize = 4096;

// Room for a full path and the system's error text.
thread_local char failureText[pathSize + 256];

void failureIs(char const* step, char const* name, int err) {
  std::snprintf(failureText, sizeof failureText, "%s %s: %s", step, name, std::strerror(err));
  errno = err;
}

// Closes without disturbing the errno a failure is reported with.
void closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

// The process's own namespace, used for DEFAULT_NS while nothing is pinned under that name.
// The number never changes once taken: a re-capture replaces what it refers to with dup3, so
// a thread using it meanwhile sees one namespace or the other, never a closed descriptor.
std::mutex defaultMutex;
std::atomic<int> defaultFd{-1};

int openNs(char const* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

void captureDefault(char const* path) {
  std::lock_guard<std::mutex> lock(defaultMutex);
  int fresh = openNs(path);
  if (fresh < 0) return;
  int current = defaultFd.load();
  if (current < 0) {
    defaultFd.store(fresh);
  } else {
    ::dup3(fresh, current, O_CLOEXEC);
    ::close(fresh);
  }
}

// Taken at the first call of any function here, not at load, so that a program that moves
// into a sandbox before using namespaces captures the sandbox.
int processDefaultFd() {
  if (defaultFd.load() < 0) {
    int saved = errno;
    captureDefault(processNs);
    errno = saved;
  }
  return defaultFd.load();
}

bool isDefault(char const* name) { return DEFAULT_NS && std::strcmp(name, DEFAULT_NS) == 0; }

// A name is one file directly inside the run directory; anything else could reach outside it.
bool validName(char const* name) {
  return name && *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// A namespace opened by name: fd is owned when owned is set; the process default is borrowed.
struct NsFd {
  int fd = -1;
  bool owned = false;
  NsFd() = default;
  NsFd(NsFd const&) = delete;
  NsFd& operator=(NsFd const&) = delete;
  ~NsFd() {
    if (owned) closeKeepingErrno(fd);
  }
};

bool openByName(char const* name, NsFd& ns) {
  if (!validName(name)) {
    failureIs("name", name ? name : "(null)", EINVAL);
    return false;
  }
  char path[pathSize];
  if (netnsRunPath(path, sizeof path, name) != 0) {
    failureIs("name", name, errno);
    return false;
  }
  ns.fd = openNs(path);
  if (ns.fd >= 0) {
    ns.owned = true;
    return true;
  }
  int err = errno;
  if (err == ENOENT && isDefault(name) && processDefaultFd() >= 0) {
    ns.fd = defaultFd.load();
    return true;
  }
  failureIs("open", path, err);
  return false;
}

// The calling thread's namespace, and whether it is the same as target's (same inode and
// device): then nothing needs to move and no privilege is needed.
bool openCurrent(int target, int& current, bool& same) {
  current = openNs(threadNs);
  if (current < 0) {
    failureIs("open", threadNs, errno);
    return false;
  }
  struct stat a, b;
  if (::fstat(current, &a) != 0 || ::fstat(target, &b) != 0) {
    failureIs("fstat", threadNs, errno);
    closeKeepingErrno(current);
    return false;
  }
  same = a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  return true;
}

}  // namespace

extern "C" {

int netnsRunPath(char* buf, size_t size, char const* name) {
  processDefaultFd();
  if (!buf || size == 0) {
    errno = EINVAL;
    return -1;
  }
  bool dirOnly = !name || !*name;
  if (!dirOnly && !validName(name)) {
    // An empty path opens nothing, where a caller that ignores the result would otherwise
    // reach outside the run directory.
    buf[0] = '\0';
    errno = EINVAL;
    return -1;
  }
  int n = dirOnly ? std::snprintf(buf, size, "%s", runDir) : std::snprintf(buf, size, "%s/%s", runDir, name);
  if (n < 0 || size_t(n) >= size) {
    // A truncated path could name another namespace.
    buf[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int setnsByName(char const* name, int nstype) {
  processDefaultFd();
  NsFd ns;
  if (!openByName(name, ns)) return -1;
  int current = -1;
  bool same = false;
  if (!openCurrent(ns.fd, current, same)) return -1;
  ::close(current);
  if (!same && ::setns(ns.fd, nstype) != 0) {
    failureIs("setns", name, errno);
    return -1;
  }
  return 0;
}

int getnsByName(char const* name, int /*nstype*/) {
  processDefaultFd();
  NsFd ns;
  if (!openByName(name, ns)) return -1;
  if (ns.owned) {
    ns.owned = false;
    return ns.fd;
  }
  // The caller closes what it gets: never the process default itself.
  int fd = ::fcntl(ns.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) failureIs("dup", name, errno);
  return fd;
}

int netnsSocketAt(int domain, int type, int protocol, char const* name) {
  processDefaultFd();
  NsFd ns;
  if (!openByName(name, ns)) return -1;
  int saved = -1;
  bool same = false;
  if (!openCurrent(ns.fd, saved, same)) return -1;
  if (!same && ::setns(ns.fd, CLONE_NEWNET) != 0) {
    failureIs("setns", name, errno);
    closeKeepingErrno(saved);
    return -1;
  }
  int s = ::socket(domain, type, protocol);
  int err = errno;
  if (!same) {
    int back = ::setns(saved, CLONE_NEWNET);
    // The thread must never be left in another namespace than the one it came from.
    KEL_ASSERT_TEXT(back == 0, "setns(saved, CLONE_NEWNET) == 0");
  }
  ::close(saved);
  if (s < 0) {
    failureIs("socket", name, err);
    return -1;
  }
  return s;
}

char const* netnsGetTracebuffer(void) { return failureText; }

}  // extern "C"

namespace Nemvo {

void defaultNamespaceRecapture() { captureDefault(threadNs); }

}  // namespace Nemvo
