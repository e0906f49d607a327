#include <Nemvo/Nemvo.h>

#include <Kel/Assert.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

extern "C" {
char const* DEFAULT_NS = "default";
}

namespace {

char const runDir[] = "/var/run/netns";
char const processNs[] = "/proc/self/ns/net";
char const threadNs[] = "/proc/thread-self/ns/net";
constexpr size_t pathSize = 4096;

// The failure text of the calling thread, and errno.
void failureIs(char const* step, char const* name, int err);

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
// Its identity, for the short path of netnsSocketAt to compare without a system call. Both
// are stored before the descriptor is published; a reader during a re-capture may mix old
// and new, which the short path then takes for a change.
std::atomic<dev_t> defaultDev{0};
std::atomic<ino_t> defaultIno{0};

int openNs(char const* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

void captureDefault(char const* path) {
  std::lock_guard<std::mutex> lock(defaultMutex);
  int fresh = openNs(path);
  if (fresh < 0) return;
  struct stat st;
  if (::fstat(fresh, &st) == 0) {
    defaultDev.store(st.st_dev);
    defaultIno.store(st.st_ino);
  }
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
// device, target's identity left in targetSt): then nothing needs to move and no privilege is
// needed.
bool openCurrent(int target, int& current, bool& same, struct stat& targetSt) {
  current = openNs(threadNs);
  if (current < 0) {
    failureIs("open", threadNs, errno);
    return false;
  }
  struct stat a;
  if (::fstat(current, &a) != 0 || ::fstat(target, &targetSt) != 0) {
    failureIs("fstat", threadNs, errno);
    closeKeepingErrno(current);
    return false;
  }
  same = a.st_ino == targetSt.st_ino && a.st_dev == targetSt.st_dev;
  return true;
}

// What a thread learnt of a name the last time it asked a socket for it. Only a choice of
// path, never trusted: a wrong guess costs time, not a socket in the wrong namespace.
class NameSlot {
 public:
  bool holds(char const* name) const { return held_ && std::strcmp(name, name_) == 0; }
  void nameIs(char const* name) {
    size_t len = std::strlen(name);
    held_ = len < sizeof name_;
    if (held_) std::memcpy(name_, name, len + 1);
  }
  void forget() { held_ = false; }

 private:
  char name_[256];
  bool held_ = false;
};

uint64_t cookieOf(int s) {
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  return ::getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 ? cookie : 0;
}

// The name reached the namespace the thread was in: the identity of the file it reached and
// the namespace's cookie, which the kernel never gives to another namespace. The short path
// checks both against the kernel again before it hands out a socket.
struct SameNamespace : NameSlot {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t cookie = 0;
  void is(char const* name, struct stat const& target, int s) {
    cookie = cookieOf(s);
    if (cookie == 0) {
      forget();  // a kernel without cookies cannot confirm the short path
      return;
    }
    nameIs(name);
    dev = target.st_dev;
    ino = target.st_ino;
  }
};
// The default name found absent from the run directory, and the directory as it was then.
// Looking a missing name up is the dearest step of a socket in the default namespace: the
// run directory's filesystem keeps no record of a failed lookup, so each one builds and
// frees one, where a stat of the directory itself walks cached entries only. While the
// path of the run directory still reaches the same directory, with the same change and
// modification times and size, no entry can have been made in it since, so the name is
// still absent:
// - making, linking or renaming an entry into a directory sets both its times;
// - a mount cannot hold the name: it needs an existing entry to sit on (a mount over a
//   present entry changes no time, which is why only absence is kept, never what a present
//   name reaches), and a mount over the directory or over any directory above it makes the
//   path reach another directory;
// - the asking thread walks the path again at every check, so a thread with another root or
//   mount namespace checks the directory it would reach itself;
// - the entry itself is missing, not merely what it leads to: a link to a missing file would
//   reach whatever is made there later, in a directory whose times do not change.
// A time is only as fine as the clock that stamps it: a change within the same tick as the
// directory's last one would leave its times as they were. So the absence is kept only when
// the directory's times lie more than a tick before the clock read ahead of the look (git's
// "racily clean" rule): any later change then bears a later time, unless the wall clock is
// set back onto that very nanosecond. Kept only on the filesystems known to stamp from that
// clock at full precision; elsewhere every call looks the name up, as it did.
class AbsentName : public NameSlot {
 public:
  // The name is still absent from the directory the caller's path reaches now. When it may
  // not be, worthLearning tells whether that directory has settled enough to learn from.
  bool stillAbsent(char const* name, bool& worthLearning) {
    worthLearning = false;
    // Without a run directory, or with one nothing can be kept of, the stat of the directory
    // only adds to the look: the name alone is looked up, the directory tried again now and
    // then.
    if (skipDirectory_ > 0) {
      --skipDirectory_;
      return false;
    }
    struct stat dir;
    if (::stat(runDir, &dir) != 0) {
      skipDirectory_ = skippedLooks;
      return false;
    }
    if (holds(name) && sameDirectory(dir)) return true;
    worthLearning = settled(dir);
    return false;
  }
  // After a look that found the name missing: looks again through the directory itself, so
  // that the absence and the times belong to one directory, and keeps them when that
  // directory had settled before the look.
  void learn(char const* name) {
    forget();
    timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    int const dirFd = ::open(runDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    struct stat entry;
    struct statfs fs;
    // Searchable by anyone, or a thread that gives up its privilege would be refused the look
    // (EACCES) where a kept absence would still give it the process's namespace.
    bool const suitable = ::fstat(dirFd, &dir_) == 0 && (dir_.st_mode & S_IXOTH) && ::fstatfs(dirFd, &fs) == 0 &&
                          (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
    bool const absent = suitable && ::fstatat(dirFd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    ::close(dirFd);
    if (!suitable) skipDirectory_ = skippedLooks;
    if (absent && settled(dir_, &now)) nameIs(name);
  }

 private:
  // Both times more than twice the clock's tick (and a millisecond) before `now`, the clock
  // now when not given.
  static bool settled(struct stat const& dir, timespec const* now = nullptr) {
    timespec tick;
    timespec current;
    if (!now && ::clock_gettime(CLOCK_REALTIME, &current) != 0) return false;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return false;
    auto nanos = [](timespec const& t) { return __int128(t.tv_sec) * 1000000000 + t.tv_nsec; };
    __int128 const limit = nanos(now ? *now : current) - 2 * nanos(tick) - 1000000;
    return nanos(dir.st_ctim) < limit && nanos(dir.st_mtim) < limit;
  }
  bool sameDirectory(struct stat const& d) const {
    return d.st_dev == dir_.st_dev && d.st_ino == dir_.st_ino && d.st_size == dir_.st_size &&
           d.st_ctim.tv_sec == dir_.st_ctim.tv_sec && d.st_ctim.tv_nsec == dir_.st_ctim.tv_nsec &&
           d.st_mtim.tv_sec == dir_.st_mtim.tv_sec && d.st_mtim.tv_nsec == dir_.st_mtim.tv_nsec;
  }

  static constexpr int skippedLooks = 64;
  struct stat dir_ {};
  int skipDirectory_ = 0;
};

// What one thread keeps: its last failure's text (room for a full path and the system's error
// text) and what it learnt of names. About 5 KB, so it lives on the heap from the thread's
// first call: a library loaded with dlopen gets only a few bytes of each thread's static
// TLS block.
struct ThreadState {
  char failureText[pathSize + 256] = "";
  SameNamespace lastSame;
  // The name reached another namespace, which the thread entered.
  NameSlot lastOther;
  AbsentName absentDefault;
};
thread_local std::unique_ptr<ThreadState> ownState;

ThreadState* threadState() noexcept {
  if (!ownState) ownState.reset(new (std::nothrow) ThreadState);
  return ownState.get();
}

void failureIs(char const* step, char const* name, int err) {
  if (ThreadState* st = threadState())
    std::snprintf(st->failureText, sizeof st->failureText, "%s %s: %s", step, name, std::strerror(err));
  errno = err;
}

// What the name reaches now, as openByName would reach it, without opening it.
bool statByName(ThreadState& thread, char const* name, struct stat& st) {
  bool const defaultName = isDefault(name);
  bool worthLearning = false;
  if (!defaultName || !thread.absentDefault.stillAbsent(name, worthLearning)) {
    char path[pathSize];
    if (netnsRunPath(path, sizeof path, name) != 0) return false;
    if (::stat(path, &st) == 0) return true;
    if (errno != ENOENT || !defaultName) return false;
    if (worthLearning) thread.absentDefault.learn(name);
  }
  if (processDefaultFd() < 0) return false;
  st.st_dev = defaultDev.load();
  st.st_ino = defaultIno.load();
  return true;
}

// The short path for a thread that asks again for the namespace it was found in: a socket
// when the name still reaches that namespace and the socket's cookie shows the thread is
// still there; otherwise -1 and nothing kept open.
int socketWhereLastSeen(ThreadState& thread, int domain, int type, int protocol, char const* name) {
  SameNamespace const& lastSame = thread.lastSame;
  struct stat st;
  if (!statByName(thread, name, st) || st.st_dev != lastSame.dev || st.st_ino != lastSame.ino) return -1;
  int s = ::socket(domain, type, protocol);
  if (s < 0) return -1;
  if (cookieOf(s) == lastSame.cookie) return s;
  ::close(s);
  return -1;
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
  struct stat target;
  if (!openCurrent(ns.fd, current, same, target)) return -1;
  ::close(current);
  if (!same && ::setns(ns.fd, nstype) != 0) {
    failureIs("setns", name, errno);
    return -1;
  }
  // Where it is now, a name last found elsewhere may be its own.
  if (!same && ownState) ownState->lastOther.forget();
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
  ThreadState* const thread = threadState();
  if (!thread) {
    errno = ENOMEM;
    return -1;
  }
  SameNamespace& lastSame = thread->lastSame;
  NameSlot& lastOther = thread->lastOther;
  if (name && lastSame.holds(name)) {
    int s = socketWhereLastSeen(*thread, domain, type, protocol, name);
    if (s >= 0) return s;
    lastSame.forget();
  }
  NsFd ns;
  if (!openByName(name, ns)) return -1;
  // A name last found elsewhere is entered without comparing: entering the namespace the
  // thread is in already does no harm, and only a refusal needs the comparison. Not the
  // process's namespace standing in for the default: the default pinned elsewhere once and
  // unpinned again would keep the thread off the short path at home for good.
  bool const knownOther = ns.owned && lastOther.holds(name);
  int saved = -1;
  bool same = false;
  struct stat target;
  if (knownOther) {
    saved = openNs(threadNs);
    if (saved < 0) {
      failureIs("open", threadNs, errno);
      return -1;
    }
  } else if (!openCurrent(ns.fd, saved, same, target)) {
    return -1;
  }
  if (!same && ::setns(ns.fd, CLONE_NEWNET) != 0) {
    int err = errno;
    ::close(saved);
    if (knownOther) {
      lastOther.forget();
      return netnsSocketAt(domain, type, protocol, name);
    }
    failureIs("setns", name, err);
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
  if (same) {
    lastSame.is(name, target, s);
  } else {
    lastOther.nameIs(name);
  }
  return s;
}

char const* netnsGetTracebuffer(void) { return ownState ? ownState->failureText : ""; }

}  // extern "C"

namespace Nemvo {

int processNamespaceFd() { return processDefaultFd(); }

void defaultNamespaceRecapture() { captureDefault(threadNs); }

}  // namespace Nemvo
