// Named network namespaces: sockets and threads in a namespace by name, and the namespace
// files of the run directory that pin them. The request layer that opens its sockets here is
// NetlinkRequest.cpp.
#include <Orvan/NetnsUtils.h>

#include "NemvoText.h"

#include <Orvan/NamespaceName.h>

#include <Kel/Assert.h>
#include <Kel/Trace.h>
#include <Nemvo/Nemvo.h>

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Orvan {

Kel::String8 defaultNsStr = NamespaceName::defaultNamespace().value();
char const* DEFAULT_NS = defaultNsStr.c_str();

namespace {

Kel::TraceHandle const trace("NetnsUtils");
char const* const traceName = "<unknown>";

char const runDir[] = "/var/run/netns";
// The name the traces give the calling thread's namespace file.
char const selfNs[] = "/proc/self/ns/net";
// The calling thread's namespace: "/proc/self" is the main thread's, wherever this one is.
char const threadNs[] = "/proc/thread-self/ns/net";
constexpr size_t pathSize = 4096;


// The namespace file of a name, built in path (pathSize bytes). A name that is no file
// directly inside the run directory is refused, errno EINVAL or ENAMETOOLONG: the empty one
// would be the run directory itself, whose unmount would take every namespace with it.
bool nsFilePath(char const* name, char* path) {
  bool const named = name && *name;
  if (named && netnsRunPath(path, pathSize, name) == 0) return true;
  int const err = named ? errno : EINVAL;
  KTRACE(trace, 0, traceName, "Invalid ns name " << (name ? name : "(null)") << " : " << std::strerror(err));
  errno = err;
  return false;
}

bool isDefaultName(char const* name) { return std::strcmp(name, DEFAULT_NS) == 0; }

int createExclusive(char const* path) { return ::open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0); }

int bindMount(char const* source, char const* target) { return ::mount(source, target, "none", MS_BIND, nullptr); }

// Descriptors opened here cannot fail to close unless the process is already broken.
void closeNew(int fd) { KEL_ASSERT_TEXT(::close(fd) == 0, "close( fd ) == 0"); }
void closeSaved(int fd) { KEL_ASSERT_TEXT(::close(fd) == 0, "close( curr_netns_fd ) == 0"); }

// Brings "lo" of the named namespace up; -1 with the errno stored through err.
int setLoUp(char const* name, int* err) {
  KTRACE(trace, 9, traceName, "int Orvan::setLoUp(const char*, int*)" << name);
  if (isDefaultName(name)) return 0;
  int const fd = socketAt(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0, name);
  if (fd < 0) {
    *err = errno;
    KTRACE(trace, 0, traceName, "Failed to open socket in ns " << name << " : " << std::strerror(*err));
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "lo");
  int rc = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    *err = errno;
    KTRACE(trace, 0, traceName,
           "Error getting flags for kernel interface lo: " << std::strerror(*err) << " (" << *err << ")");
    rc = -1;
  } else if (!(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
      *err = errno;
      KTRACE(trace, 0, traceName,
             "Error setting kernel interface loup: " << std::strerror(*err) << " (" << *err << ")");
      rc = -1;
    }
  }
  closeNew(fd);
  return rc;
}

// The namespace the process started in, as a path to bind-mount ("" when it cannot be
// opened): the default name always means that one, never where the calling thread is now.
struct ProcessNsPath {
  char text[32] = "";
  ProcessNsPath() {
    int const fd = Nemvo::processNamespaceFd();
    if (fd >= 0) std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
  }
};

// Pins the process's own namespace on a fresh file under the name; nothing else moves.
int pinProcessNs(char const* path) {
  int const fd = createExclusive(path);
  if (fd < 0) {
    int const err = errno;
    KTRACE(trace, 0, traceName, "open failed for " << path << " : " << std::strerror(err));
    errno = err;
    return -1;
  }
  closeNew(fd);
  if (bindMount(ProcessNsPath().text, path) == 0) return 0;
  int const err = errno;
  KTRACE(trace, 0, traceName, "Bind " << selfNs << " -> " << path << " failed: " << std::strerror(err));
  errno = err;
  return -1;
}

// The namespace the thread starts in, to come back to.
int openSaved() {
  int const fd = ::open(threadNs, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  int const err = errno;
  KTRACE(trace, 0, traceName, "Cannot open " << selfNs << " : " << std::strerror(err));
  errno = err;
  return -1;
}

// The thread back in the saved namespace: 0, or the errno of setns.
int setnsBack(int saved) {
  if (::setns(saved, CLONE_NEWNET) == 0) return 0;
  int const err = errno;
  KTRACE(trace, 0, traceName, "Cannot setns " << selfNs << " : " << std::strerror(err));
  return err;
}

bool statSelfNs(struct stat& st) {
  if (::stat(threadNs, &st) == 0) return true;
  KTRACE(trace, 0, traceName, "stat failed for " << selfNs << " : " << std::strerror(errno));
  return false;
}

}  // namespace

// Sockets and threads in a namespace

int socketAt(int domain, int type, int protocol, char const* ns) {
  static char const sig[] = "int Orvan::socketAt(int, int, int, const char*)";
  KTRACE(trace, 9, traceName, sig << "ns " << ns);
  int const fd = netnsSocketAt(domain, type, protocol, ns);
  if (fd >= 0) {
    KTRACE(trace, 9, traceName, sig << " opened socket " << fd << " in ns " << ns);
    return fd;
  }
  int const saved = errno;
  KTRACE(trace, 0, traceName, "netnsSocketAt failed : " << nemvoText());
  errno = saved;
  return fd;
}

int setNsByName(char const* name) {
  KTRACE(trace, 9, traceName, "int Orvan::setNsByName(const char*)" << name);
  int const status = setnsByName(name, CLONE_NEWNET);
  if (status == 0) return 0;
  KTRACE(trace, 0, traceName, "Cannot setns to " << name << " : " << nemvoText());
  return status;
}

// Named namespaces

void mkNsRunDir() {
  KTRACE(trace, 9, traceName, "void Orvan::mkNsRunDir()");
  if (::mkdir(runDir, 0755) == 0) return;
  KTRACE(trace, 0, traceName, "Failed to create ns dir " << runDir << " : " << std::strerror(errno));
}

int remountNsRunDir() {
  KTRACE(trace, 9, traceName, "int Orvan::remountNsRunDir()");
  auto shared = [] { return ::mount("", runDir, "none", MS_SHARED | MS_REC, nullptr); };
  auto sharedFailed = [] {
    int const err = errno;
    KTRACE(trace, 0, traceName, "Shared mount of " << runDir << " failed: " << std::strerror(err));
    errno = err;
    return -1;
  };
  if (shared() == 0) return 0;
  // EINVAL: the directory is no mount point yet.
  if (errno != EINVAL) return sharedFailed();
  if (::mount(runDir, runDir, "none", MS_BIND, nullptr) != 0) {
    int const err = errno;
    KTRACE(trace, 0, traceName, "Bind mount " << runDir << " -> " << runDir << " failed: " << std::strerror(err));
    errno = err;
    return -1;
  }
  return shared() == 0 ? 0 : sharedFailed();
}

DIR* openNsRunDir() {
  KTRACE(trace, 9, traceName, "DIR* Orvan::openNsRunDir()");
  DIR* dir = ::opendir(runDir);
  if (dir) return dir;
  int const err = errno;
  KTRACE(trace, 0, traceName, "Failed to open ns dir " << runDir << " : " << std::strerror(err));
  errno = err;
  return nullptr;
}

bool netNsExists(char const* name) {
  KTRACE(trace, 9, traceName, "bool Orvan::netNsExists(const char*)" << name);
  char path[pathSize];
  if (!nsFilePath(name, path)) return false;
  struct stat st;
  if (::stat(path, &st) == 0) return true;
  int const err = errno;
  if (err != ENOENT) KTRACE(trace, 0, traceName, "stat failed for " << path << " : " << std::strerror(err));
  errno = err;
  return false;
}

int netNsDelete(char const* name) {
  KTRACE(trace, 9, traceName, "int Orvan::netNsDelete(const char*)" << name);
  char path[pathSize];
  if (!nsFilePath(name, path)) return -1;
  if (::umount2(path, MNT_DETACH) != 0)
    KTRACE(trace, 0, traceName, "Cannot umount " << path << " : " << std::strerror(errno));
  if (::unlink(path) == 0) return 0;
  int const err = errno;
  if (err == ENOENT) {
    KTRACE(trace, 0, traceName, "Tried to delete a ns that didn't exist: " << path);
    return 0;
  }
  KTRACE(trace, 0, traceName, "Cannot remove " << path << " : " << std::strerror(err));
  errno = err;
  return -1;
}

U32 netNsInode(char const* name) {
  char path[pathSize];
  if (!nsFilePath(name, path)) return U32(-1);
  struct stat st;
  if (::stat(path, &st) == 0) return U32(st.st_ino);
  KTRACE(trace, 0, traceName, "stat failed for " << path << " : " << std::strerror(errno));
  return U32(-1);
}

int mountDefaultNetNs() {
  KTRACE(trace, 9, traceName, "int Orvan::mountDefaultNetNs()");
  char path[pathSize];
  if (!nsFilePath(DEFAULT_NS, path)) return -1;
  struct stat self, pinned;
  int const own = Nemvo::processNamespaceFd();
  if (own < 0 || ::fstat(own, &self) != 0) {
    KTRACE(trace, 0, traceName, "stat failed for " << selfNs << " : " << std::strerror(errno));
    return -1;
  }
  if (::stat(path, &pinned) == 0 && pinned.st_ino == self.st_ino) {
    KTRACE(trace, 0, traceName, path << " exists");
    return 0;
  }
  mkNsRunDir();
  netNsDelete(DEFAULT_NS);  // a stale mount or file
  return pinProcessNs(path);
}

int netNsAdd(char const* name) {
  KTRACE(trace, 9, traceName, "int Orvan::netNsAdd(const char*)" << name);
  char path[pathSize];
  if (!nsFilePath(name, path)) return -1;
  struct stat self;
  if (!statSelfNs(self)) return -1;
  mkNsRunDir();
  // A new namespace under the default name would take every later socketAt of the default
  // into an empty namespace: the default name only ever pins the process's own.
  bool const isDefault = isDefaultName(name);
  int saved = -1;
  if (!isDefault && (saved = openSaved()) < 0) return -1;
  int const fd = createExclusive(path);
  if (fd < 0) {
    int const err = errno;
    KTRACE(trace, 0, traceName, "Cannot open " << path << " : " << std::strerror(err));
    if (saved >= 0) closeSaved(saved);
    errno = err;
    return -1;
  }
  closeNew(fd);

  int err = 0;
  auto failed = [&](int stepErr) {
    if (saved >= 0) closeSaved(saved);
    netNsDelete(name);
    errno = stepErr;
    return -1;
  };
  if (!isDefault && ::unshare(CLONE_NEWNET) != 0) {
    err = errno;
    KTRACE(trace, 0, traceName, "Cannot unshare " << path << " : " << std::strerror(err));
    return failed(err);
  }
  // The new namespace is the thread's own; the default name pins the process's.
  if (bindMount(isDefault ? ProcessNsPath().text : threadNs, path) != 0) {
    err = errno;
    KTRACE(trace, 0, traceName, "Cannot mount " << selfNs << " - " << path << " : " << std::strerror(err));
    if (!isDefault) setnsBack(saved);
    return failed(err);
  }
  if (!isDefault && (err = setnsBack(saved)) != 0) return failed(err);
  if (setLoUp(name, &err) != 0) {
    KTRACE(trace, 0, traceName, "Cannot configure interface lo. : " << std::strerror(err));
    return failed(err);
  }
  if (saved >= 0) closeSaved(saved);
  return 0;
}

int netNsAddEvenIfPresent(char const* name) {
  KTRACE(trace, 9, traceName, "int Orvan::netNsAddEvenIfPresent(const char*)" << name);
  char path[pathSize];
  if (!nsFilePath(name, path)) return -1;
  netNsDelete(name);
  return netNsAdd(name);
}

int validateNetNs(Kel::String8 name, bool* valid) {
  KTRACE(trace, 9, traceName, "int Orvan::validateNetNs(Kel::String8, bool*)" << name);
  char path[pathSize];
  if (!nsFilePath(name.c_str(), path)) return -1;
  int const saved = openSaved();
  if (saved < 0) return -1;
  *valid = setNsByName(name.c_str()) == 0;
  // Only a thread that really moved goes back: one without the privilege to change
  // namespaces could not, and has not left.
  struct stat now, then;
  bool const moved = ::stat(threadNs, &now) != 0 || ::fstat(saved, &then) != 0 ||
                     now.st_ino != then.st_ino || now.st_dev != then.st_dev;
  int const err = moved ? setnsBack(saved) : 0;
  closeSaved(saved);
  if (err == 0) return 0;
  errno = err;
  return -1;
}

}  // namespace Orvan

extern "C" {
int socket_at(int domain, int type, int protocol, char const* ns) {
  return Orvan::socketAt(domain, type, protocol, ns);
}
int setns_by_name(char const* name) { return Orvan::setNsByName(name); }
}
