#include <Orvan/NetnsUtils.h>

#include "NetlinkReader.h"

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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// The namespace library may give no text at all.
char const* nemvoText() {
  char const* text = netnsGetTracebuffer();
  return text ? text : "";
}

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

// Routing-netlink requests and moving an interface

namespace {

// One stamp per request for the whole process, whichever socket, namespace or thread it goes to.
std::atomic<U32> requestSeq{999};

// An acknowledgement as far as it is read: header, error code and the header of the request
// it answers. The kernel drops the rest of the datagram (an error answer repeats the request).
union Answer {
  nlmsghdr h;
  char bytes[NLMSG_LENGTH(sizeof(nlmsgerr))];
};
static_assert(sizeof(sockaddr_nl) == 12 && sizeof(nlmsghdr) == 16);
static_assert(sizeof(Answer) == 36 && NLMSG_LENGTH(sizeof(int)) == 20);
static_assert(NLMSG_LENGTH(sizeof(ifinfomsg)) == 32);

// The end of a failed createNetlinkSocket once the descriptor exists.
int closeAndFail(netlinkHandle* nlh, int e) {
  KEL_ASSERT_TEXT(::close(nlh->fd) == 0, "close( nlh->fd ) == 0");
  nlh->fd = -1;
  errno = e;
  return -1;
}

bool setNonblocking(int fd) {
  int const flags = ::fcntl(fd, F_GETFL);
  char const* const failed =
      flags < 0 ? "fcntl(F_GETFL)" : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? "fcntl(F_SETFL)" : nullptr;
  if (!failed) return true;
  int const e = errno;
  KTRACE(trace, 0, traceName,
         "setNonblocking(" << fd << ") fcntl failed due to " << e << " : " << std::strerror(e));
  errno = e;
  std::perror(failed);
  errno = e;
  return false;
}

int traceSendFailure() {
  int const e = errno;
  KTRACE(trace, 0, traceName, "Cannot send netlink msg " << std::strerror(e));
  errno = e;
  return -1;
}

}  // namespace

int createNetlinkSocket(netlinkHandle* nlh, unsigned int groups, char const* ns, int type, bool nonblocking) {
  static char const sig[] = "int Orvan::createNetlinkSocket(Orvan::netlinkHandle*, unsigned int, const char*, int, bool)";
  KTRACE(trace, 9, traceName, sig << ns);
  *nlh = netlinkHandle{};
  nlh->fd = socketAt(AF_NETLINK, type | SOCK_CLOEXEC, NETLINK_ROUTE, ns);
  if (nlh->fd < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot open netlink socket: " << std::strerror(e));
    errno = e;
    return -1;
  }
  KTRACE(trace, 9, traceName, sig << " opened netlink socket " << nlh->fd << " for ns " << ns);
  if (nonblocking && !setNonblocking(nlh->fd)) return closeAndFail(nlh, errno);

  nlh->local.nl_family = AF_NETLINK;
  nlh->local.nl_groups = groups;
  if (::bind(nlh->fd, reinterpret_cast<sockaddr*>(&nlh->local), sizeof nlh->local) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot bind netlink socket " << std::strerror(e));
    return closeAndFail(nlh, e);
  }
  socklen_t len = sizeof nlh->local;
  if (::getsockname(nlh->fd, reinterpret_cast<sockaddr*>(&nlh->local), &len) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot getsockname " << std::strerror(e));
    return closeAndFail(nlh, e);
  }
  if (len != sizeof nlh->local) {
    KTRACE(trace, 0, traceName, "Wrong address length " << len);
    return closeAndFail(nlh, errno);
  }
  if (nlh->local.nl_family != AF_NETLINK) {
    KTRACE(trace, 0, traceName, "Wrong address family " << nlh->local.nl_family);
    return closeAndFail(nlh, errno);
  }
  nlh->seq = U32(std::time(nullptr));
  return 0;
}

void closeNetlinkSocket(netlinkHandle* nlh) {
  KEL_ASSERT(nlh);
  if (nlh->fd < 0) return;
  KEL_ASSERT_TEXT(::close(nlh->fd) == 0, "close( nlh->fd ) == 0");
  nlh->fd = -1;
}

int addattr_l(nlmsghdr* n, int maxlen, int type, void const* data, int alen) {
  KTRACE(trace, 9, traceName, "int Orvan::addattr_l(nlmsghdr*, int, int, const void*, int)");
  S64 const at = NLMSG_ALIGN(n->nlmsg_len);
  S64 const needed = at + S64(RTA_SPACE(alen));
  if (needed > maxlen) {
    KTRACE(trace, 0, traceName, "message exceeded bound of " << maxlen << " (" << needed << ")");
    return -1;
  }
  auto* const rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(n) + at);
  rta->rta_len = U16(RTA_LENGTH(alen));
  rta->rta_type = U16(type);
  if (alen > 0) std::memcpy(RTA_DATA(rta), data, size_t(alen));
  n->nlmsg_len = U32(needed);
  return 0;
}

int sendNetlinkMsg(netlinkHandle* nlh, nlmsghdr* n) {
  KTRACE(trace, 9, traceName, "int Orvan::sendNetlinkMsg(Orvan::netlinkHandle*, nlmsghdr*)");
  // Without an acknowledgement to wait for, an accepted request would block the caller for ever.
  KEL_ASSERT((n->nlmsg_flags & NLM_F_ACK) != 0);
  U32 const seq = requestSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  n->nlmsg_seq = seq;
  if (::send(nlh->fd, n, n->nlmsg_len, 0) < 0) return traceSendFailure();
  return getNetlinkResponse(nlh->fd, seq);
}

// Reads up to the answer stamped `seq`. The kernel queues that answer before the request's
// send returns, so what comes first on a long-lived socket is only what was already there: an
// answer its owner left unread, or an event. Those are skipped; reading one datagram and
// judging by it would make every later request report its predecessor's answer.
int getNetlinkResponse(int fd, unsigned int seq) {
  KTRACE(trace, 0, traceName, "int Orvan::getNetlinkResponse(int, unsigned int)");
  Answer answer;
  for (;;) {
    bool fromKernel = true;
    ssize_t const got = NetlinkReader::receive(fd, &answer, sizeof answer, 0, &fromKernel);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    if (!fromKernel) {
      KTRACE(trace, 0, traceName, "dropped a netlink datagram of " << got << " bytes not sent by the kernel");
      continue;
    }
    if (size_t(got) < sizeof answer.h) {
      KTRACE(trace, 0, traceName,
             "incomplete netlink response, expecting at least " << sizeof answer.h << ", saw " << got);
      return -1;
    }
    if (answer.h.nlmsg_seq != seq) {
      KTRACE(trace, answer.h.nlmsg_type == NLMSG_ERROR ? 0 : 9, traceName,
             "netlink sequence number mismatch, expecting " << seq << ", saw " << answer.h.nlmsg_seq);
      continue;
    }
    if (answer.h.nlmsg_type != NLMSG_ERROR) {
      KTRACE(trace, 0, traceName, "got unexpected message type " << answer.h.nlmsg_type);
      errno = EBADE;
      return -1;
    }
    if (size_t(got) < NLMSG_LENGTH(sizeof(int))) {
      KTRACE(trace, 0, traceName,
             "incomplete NLMSG_ERROR response, expecting at least " << NLMSG_LENGTH(sizeof(int)) << ", saw "
                                                                   << got);
      return -1;
    }
    int code;
    std::memcpy(&code, NLMSG_DATA(&answer.h), sizeof code);
    if (code == 0) return 0;
    if (code > 0) {
      // Callers take anything but a negative result for success.
      KTRACE(trace, 0, traceName, "malformed NLMSG_ERROR response, positive error code " << code);
      errno = EBADMSG;
      return -1;
    }
    int const e = int(0u - unsigned(code));  // no overflow for a hostile INT_MIN
    KTRACE(trace, 0, traceName, "recv returned error : " << std::strerror(e));
    errno = e;
    return code;
  }
}

int sendNetlinkVec(netlinkHandle* nlh, nlmsghdr* n, int len) {
  if (::send(nlh->fd, n, size_t(len), 0) < 0) return traceSendFailure();
  return 0;
}

int buildMoveIntfRequest(MoveIntfRequest* req, char const* intf, int nsFd) {
  std::memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));  // all zero: the kernel finds the link by name
  req->n.nlmsg_type = RTM_NEWLINK;
  req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  if (addattr_l(&req->n, sizeof *req, IFLA_NET_NS_FD, &nsFd, sizeof nsFd) < 0 ||
      addattr_l(&req->n, sizeof *req, IFLA_IFNAME, intf, int(std::strlen(intf) + 1)) < 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int moveIntfNetNs(char const* intf, char const* fromNs, char const* toNs) {
  KTRACE(trace, 9, traceName,
         "int Orvan::moveIntfNetNs(const char*, const char*, const char*)" << "from " << fromNs << "to " << toNs);
  // The socket lives in fromNs, so the kernel looks the name up there.
  netlinkHandle handle;
  if (createNetlinkSocket(&handle, 0, fromNs, SOCK_RAW, false) < 0) {
    int const e = errno;
    KTRACE(trace, 0, traceName, "Cannot create netlink socket");
    errno = e;
    return -1;
  }
  int result = -1;
  int const netns = getnsByName(toNs, CLONE_NEWNET);
  if (netns < 0) {
    KTRACE(trace, 0, traceName, "Cannot getns " << toNs << " : " << nemvoText());
  } else {
    MoveIntfRequest req;
    if (buildMoveIntfRequest(&req, intf, netns) == 0) {
      if (sendNetlinkMsg(&handle, &req.n) < 0) {
        KTRACE(trace, 0, traceName, "sendNetlinkMsg failed");
      } else {
        result = 0;
      }
    }
  }
  int const e = errno;
  closeNetlinkSocket(&handle);
  if (netns >= 0) KEL_ASSERT_TEXT(::close(netns) == 0, "close( netns ) == 0");
  errno = e;
  return result;
}

}  // namespace Orvan

extern "C" {
int socket_at(int domain, int type, int protocol, char const* ns) {
  return Orvan::socketAt(domain, type, protocol, ns);
}
int setns_by_name(char const* name) { return Orvan::setNsByName(name); }
int move_intf_netns(char const* intf, char const* fromNs, char const* toNs) {
  return Orvan::moveIntfNetNs(intf, fromNs, toNs);
}
}
