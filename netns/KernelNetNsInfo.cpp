#include <Orvan/KernelNetNsInfo.h>

#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Kel/Assert.h>
#include <Kel/Exception.h>
#include <Kel/Life.h>
#include <Kel/NestedReactor.h>
#include <Kel/Trace.h>
#include <Nemvo/Nemvo.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace KernelNetNsInfo {

namespace {

Kel::TraceHandle const trace("NetNsInfo");
char const* const traceName = "<unknown>";

constexpr size_t pathSize = 4096;
constexpr size_t readSize = 4096;
constexpr double retryDelay = 1.0;
constexpr double parked = std::numeric_limits<double>::infinity();

// The errno of the failed call travels in the exception; its name only in the trace.
[[noreturn]] void throwErrnoException(char const* call) { Orvan::throwErrnoException(trace, call); }

// The inode of a run-directory file through its mount, as `stat` reports it.
bool fileInode(Kel::String8 const& name, U32* inode) {
  char path[pathSize];
  // A refused name leaves the path empty, which no stat finds.
  netnsRunPath(path, sizeof path, name.c_str());
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *inode = U32(st.st_ino);
  return true;
}

bool isDotOrDotDot(char const* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The inotify descriptor is the watcher's own: it is closed wherever the activity lets it go.
void closeDescriptor(Kel::FileDescriptor& activity) {
  int const fd = activity.descriptor();
  if (fd < 0) return;
  activity.descriptorIs(-1);
  ::close(fd);
}

}  // namespace

// Node and Root

Kel::TypeInfo const& Node::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo(
      "KernelNetNsInfo::Node", &Kel::Entity::typeInfo(), {{"iNode", iNodeId}, {"ifName", ifNameId}});
  return *info;
}
Kel::TypeInfo const& Node::fwkType() const { return typeInfo(); }

void Node::ifNameIs(Orvan::NamespaceName const& name) {
  if (attrIs(ifName_, name)) notify(ifNameId, &NotifieeConst::onIfName);
}

Kel::TypeInfo const& Root::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo(
      "KernelNetNsInfo::Root", &Kel::Entity::typeInfo(), {{"netNs", netNsId}, {"netNsByName", netNsByNameId}});
  return *info;
}
Kel::TypeInfo const& Root::fwkType() const { return typeInfo(); }

Root::Root(Kel::Name const& name) : Entity(name) {}

Root::~Root() {
  netNs_.delAll();
  netNsByName_.clearSilently();
}

Kel::Ptr<Node> Root::netNsIs(U32 iNode) {
  return netNs_.is(iNode, [&] { return Kel::Ptr<Node>(new Node(iNode)); });
}

void Root::netNsByNameIs(Orvan::NamespaceName const& name, Kel::Ptr<Node> const& node) {
  if (node)
    netNsByName_.is(name, node);
  else
    netNsByName_.del(name);
}

Kel::Ptr<Root> rootFactory(Kel::Name const& name) { return new Root(name); }

// Manager

Kel::TypeInfo const& Manager::typeInfo() {
  static Kel::TypeInfo const* const info = new Kel::TypeInfo("KernelNetNsInfo::Manager", nullptr, {});
  return *info;
}
Kel::TypeInfo const& Manager::fwkType() const { return typeInfo(); }

namespace {
// Registered when the library is loaded, so that the types are found by name before any
// entity exists.
[[maybe_unused]] Kel::TypeInfo const* const registeredTypes[] = {&Node::typeInfo(), &Root::typeInfo(),
                                                                  &Manager::typeInfo()};
}  // namespace

// The reactors keep the Manager for the length of a handler: a Root notifiee may drop the
// last outside reference while the handler still walks its records.
class Manager::KelNetnsFd : public Kel::ReadableReactor<Manager> {
 public:
  using ReadableReactor::ReadableReactor;
};

class Manager::KelClock : public Kel::ClockReactor<Manager> {
 public:
  using ClockReactor::ClockReactor;
};

Kel::Ptr<Manager> Manager::ManagerIs(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root) {
  return new Manager(config, root);
}

Kel::Ptr<Manager> managerFactory(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root) {
  Kel::Ptr<Manager> m = Manager::ManagerIs(config, root);
  m->hasNotificationActiveIs(true);
  return m;
}

Manager::Manager(Kel::Ptr<Kel::ActivityConfig> const& config, Kel::Ptr<Root> const& root)
    : config_(config), root_(root) {
  handleInitialized();
}

Manager::~Manager() {
  handleDestruction();
  netnsFdDel();
  clockDel();
  crudFile_.clear();
}

Kel::Ptr<Kel::FileDescriptor> Manager::netnsFdIs(Kel::Name const& name) {
  if (netnsFd_) return netnsFd_;
  netnsFd_ = new Kel::FileDescriptor(name);
  kelNetnsFd_ = new KelNetnsFd(netnsFd_, this, &Manager::handleNetnsFdReadable);
  handleNetnsFdReadable();
  return netnsFd_;
}

void Manager::netnsFdDel() {
  Kel::retire(kelNetnsFd_);
  if (netnsFd_) closeDescriptor(*netnsFd_);
  netnsFd_ = nullptr;
}

Kel::Ptr<Kel::Clock const> Manager::clock() const noexcept { return Kel::notifierOf(kelClock_); }

void Manager::clockIs(Kel::Ptr<Kel::Clock const> const& clock) {
  Kel::reactorIs(kelClock_, clock, this, &Manager::handleTimer);
}

void Manager::clockDel() { Kel::retire(kelClock_); }

bool Manager::crudFile(Kel::String8 const& name) const {
  bool const* v = crudFile_.find(name);
  return v && *v;
}

void Manager::crudFileIs(Kel::String8 const& name, bool value) {
  if (bool* v = crudFile_.find(name))
    *v = value;
  else
    crudFile_.insert(name, value);
}

bool Manager::crudFileDel(Kel::String8 const& name) {
  bool old = false;
  crudFile_.erase(name, &old);
  return old;
}

void Manager::hasNotificationActiveIs(bool active) {
  if (kelNetnsFd_) kelNetnsFd_->hasNotificationActiveIs(active);
  if (kelClock_) kelClock_->hasNotificationActiveIs(active);
}

void Manager::kelDoZombieReactors(bool zombie) {
  if (kelNetnsFd_) kelNetnsFd_->kelDoZombieReactors(zombie);
  if (kelClock_) kelClock_->kelDoZombieReactors(zombie);
}

void Manager::handleInitialized() {
  KTRACE(trace, 8, traceName, "void KernelNetNsInfo::Manager::handleInitialized()");
  initializedIs(true);
  KEL_ASSERT(root()->netNss() == 0);
  KEL_ASSERT(root()->netNsByNames() == 0);
  clockIs(Kel::activityManager()->clock());
  kelClock_->timeMinIs(parked);
  doInitializeFd();
}

void Manager::doInitializeFd() {
  KTRACE(trace, 8, traceName, "void KernelNetNsInfo::Manager::doInitializeFd()");
  Orvan::mkNsRunDir();
  Orvan::remountNsRunDir();
  int const fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) throwErrnoException("inotify_init");
  char path[pathSize];
  netnsRunPath(path, sizeof path, "");
  if (::inotify_add_watch(fd, path, IN_CREATE | IN_DELETE) < 0) {
    int const err = errno;
    ::close(fd);
    errno = err;
    throwErrnoException("inotify_add_watch");
  }
  // An inert watcher keeps nothing open.
  DIR* dir = Orvan::openNsRunDir();
  if (!dir) {
    ::close(fd);
    return;
  }
  // The watch is set first: a file created meanwhile is met twice, and adding is idempotent.
  while (dirent const* e = ::readdir(dir))
    if (!isDotOrDotDot(e->d_name)) addFoundName(e->d_name);
  ::closedir(dir);
  netnsFdIs("netns");
  // Set up again (a listener may ask for it): the descriptor it had goes.
  closeDescriptor(*netnsFd_);
  KTRACE(trace, 8, traceName, "Setting Fd to socket descriptor " << fd);
  netnsFd_->descriptorIs(fd);
  netnsFd_->nonBlockingIs(true);
}

// Publishing tells the Root's listeners, which may release the watcher, switch it off or take
// its descriptor away: the handlers keep it to their end, and what a descriptor it no longer
// reads gave is not published on.
void Manager::handleNetnsFdReadable() {
  Kel::Keep const keep(this);
  KTRACE(trace, 8, traceName, "void KernelNetNsInfo::Manager::handleNetnsFdReadable()");
  if (!netnsFd_) {
    KTRACE(trace, 9, traceName, "fd was deleted");
    return;
  }
  int const fd = netnsFd_->descriptor();
  if (fd < 0) {
    KTRACE(trace, 9, traceName, "No valid fd yet");
    return;
  }
  char buf[readSize];
  ssize_t const got = ::read(fd, buf, sizeof buf);
  if (got < 0) {
    KTRACE(trace, 9, traceName, "handleNetnsFdReadable: read failed with error: " << std::strerror(errno));
    return;
  }
  bool overflowed = false;
  size_t const end = size_t(got);
  size_t at = 0;
  while (at < end) {
    inotify_event ev;
    size_t const left = end - at;
    // Records are copied out: nothing promises that a record in the buffer is aligned.
    if (left >= sizeof ev) std::memcpy(&ev, buf + at, sizeof ev);
    if (left < sizeof ev || ev.len > left - sizeof ev) {
      KTRACE(trace, 0, traceName, "Failed to parse " << left << " bytes of inotify events");
      break;
    }
    char const* const text = buf + at + sizeof ev;
    Kel::String8 const name(text, ::strnlen(text, ev.len));
    KTRACE(trace, 9, traceName, "Event mask " << ev.mask << " File:" << name);
    if (ev.mask & IN_Q_OVERFLOW) overflowed = true;
    if (ev.mask & IN_CREATE) addFoundName(name);
    if (!reads(fd)) return;
    if (ev.mask & IN_DELETE) deleteFoundName(name);
    if (!reads(fd)) return;
    at += sizeof ev + ev.len;
  }
  // The kernel dropped events: only the directory itself tells what exists now.
  if (overflowed) doRelist();
}

void Manager::doRelist() {
  Kel::Keep const keep(this);
  KTRACE(trace, 1, traceName, "inotify events were lost: listing the run directory again");
  DIR* dir = Orvan::openNsRunDir();
  if (!dir) return;
  Kel::HashMap<Kel::String8, U32> found;  // name -> inode, all ones when stat fails
  while (dirent const* e = ::readdir(dir)) {
    if (isDotOrDotDot(e->d_name)) continue;
    U32 inode = U32(-1);
    fileInode(e->d_name, &inode);
    found.insert(e->d_name, inode);
  }
  ::closedir(dir);

  std::vector<Kel::String8> gone;
  for (auto it = root_->netNsByNameIter(); it.valid(); ++it) {
    U32 const* inode = found.find(it.key().value());
    if (!inode || !it.value() || *inode != it.value()->iNode()) gone.push_back(it.key().value());
  }
  for (auto it = crudFile_.begin(); it.valid(); ++it)
    if (!found.find(it.key())) gone.push_back(it.key());
  for (auto const& name : gone) deleteFoundName(name);
  for (auto it = found.begin(); it.valid(); ++it) addFoundName(it.key());
}

void Manager::addFoundName(Kel::String8 const& name) {
  try {
    addNetNsToRoot(name);
  } catch (Kel::RangeException const& e) {
    KTRACE(trace, 0, traceName, "Manager::addNetNsToRoot " << name << ": " << e.what());
  }
}

void Manager::deleteFoundName(Kel::String8 const& name) {
  try {
    deleteNetNsFromRoot(name);
  } catch (Kel::RangeException const& e) {
    KTRACE(trace, 0, traceName, "Manager::deleteNetNsFromRoot " << name << ": " << e.what());
  }
}

void Manager::addNetNsToRoot(Kel::String8 const& netNs) {
  Kel::Keep const keep(this);
  U32 inode = 0;
  if (!fileInode(netNs, &inode)) {
    KTRACE(trace, 9, traceName, "stat failed for " << netNs << "with error: " << std::strerror(errno));
    return;
  }
  if (inode == U32(-1)) return;
  bool valid = false;
  if (Orvan::validateNetNs(netNs, &valid) == -1) {
    KTRACE(trace, 9, traceName,
           "Manager::addNetNsToRoot validate failed on " << netNs << " Error: " << std::strerror(errno));
    return;
  }
  if (valid) {
    KTRACE(trace, 9, traceName, "Manager::addNetNsToRoot netns add " << netNs);
    Orvan::NamespaceName const name(netNs);
    root_->netNsIs(inode)->ifNameIs(name);
    root_->netNsByNameIs(name, root_->netNs(inode));
    if (crudFile(netNs)) crudFileDel(netNs);
    return;
  }
  KTRACE(trace, 9, traceName, "Manager::addNetNsToRoot crud file add " << netNs);
  crudFileIs(netNs, true);
  if (clockRunning_ || !kelClock_) return;
  KTRACE(trace, 9, traceName, "Manager::addNetNsToRoot Starting timer for " << netNs);
  kelClock_->timeMinIs(Kel::now() + retryDelay);
  clockRunningIs(true);
}

void Manager::deleteNetNsFromRoot(Kel::String8 const& netNs) {
  Kel::Keep const keep(this);
  if (crudFile(netNs)) {
    KTRACE(trace, 9, traceName, "Manager::deleteNetNsFromRoot crud file delete " << netNs);
    crudFileDel(netNs);
    return;
  }
  KTRACE(trace, 9, traceName, "Manager::deleteNetNsFromRoot netns delete " << netNs);
  Orvan::NamespaceName const name(netNs);
  Kel::Ptr<Node> const node = root_->netNsByName(name);
  if (!node) return;
  // Another name of the same namespace keeps the Node published.
  for (auto it = root_->netNsByNameIter(); it.valid(); ++it) {
    if (it.value() != node || it.key() == name) continue;
    Orvan::NamespaceName const other = it.key();
    root_->netNsByNameDel(name);
    if (node->ifName() == name) node->ifNameIs(other);
    return;
  }
  root_->netNsDel(node->iNode());
  root_->netNsByNameDel(name);
}

void Manager::handleTimer() {
  Kel::Keep const keep(this);
  KTRACE(trace, 8, traceName, "void KernelNetNsInfo::Manager::handleTimer()");
  KTRACE(trace, 9, traceName, "Manager::handleTimer Stopping timer");
  clockRunningIs(false);
  if (kelClock_) kelClock_->timeMinIs(parked);
  // Each name pending when the pass starts is visited once; one removed meanwhile is skipped.
  std::vector<Kel::String8> pending;
  for (auto it = crudFile_.begin(); it.valid(); ++it) pending.push_back(it.key());
  for (auto const& name : pending)
    if (crudFile(name)) addFoundName(name);
}

void Manager::handleDestruction() {
  KTRACE(trace, 8, traceName, "void KernelNetNsInfo::Manager::handleDestruction()");
  if (netnsFd_) closeDescriptor(*netnsFd_);
}

}  // namespace KernelNetNsInfo
