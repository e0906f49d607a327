// Named namespaces against the kernel and the ip tool.
#include "NetnsTestSupport.h"

#include <Orvan/NetnsUtils.h>

#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace {

using NetnsTest::inodeOf;
using NetnsTest::ip;
using NetnsTest::ipOut;
using NetnsTest::mountsOn;
using NetnsTest::onlyLoUp;
using NetnsTest::run;
using NetnsTest::ScratchNs;
using NetnsTest::socketNs;
using NetnsTest::threadNs;

char const runDir[] = "/var/run/netns";
U32 const allOnes = U32(-1);

class NamedNetnsTest : public NetnsTest::NetnsFixture {
 protected:
  // The inode number as the stat tool reports it through the mount.
  static U32 statInode(std::string const& path) {
    auto r = run("stat -L -c %i " + path);
    return r.status == 0 ? U32(std::stoul(r.out)) : allOnes;
  }
  static bool listed(std::string const& name) {
    for (auto const& line : NetnsTest::lines(ipOut("netns list")))
      if (line == name || line.rfind(name + " ", 0) == 0) return true;
    return false;
  }
};

TEST_F(NamedNetnsTest, NetNsAddMakesAnEmptyNamespaceWithLoUpAndKeepsTheThreadHome) {
  ScratchNs ns;
  ASSERT_EQ(Orvan::netNsAdd(ns.c_str()), 0);
  EXPECT_EQ(threadNs(), home_);
  EXPECT_TRUE(listed(ns.name()));
  EXPECT_TRUE(onlyLoUp(ns.name())) << ipOut("-n " + ns.name() + " -o link");
  U32 const first = Orvan::netNsInode(ns.c_str());
  EXPECT_EQ(first, statInode(ns.path()));
  EXPECT_NE(first, U32(home_));
  EXPECT_EQ(traces_->count("NetnsUtils", 9, "int Orvan::netNsAdd(const char*)" + ns.name()), 1u);
  EXPECT_EQ(traces_->count("NetnsUtils", 9, "int Orvan::setLoUp(const char*, int*)" + ns.name()), 1u);
  // The run directory exists already: its creation is refused, and traced.
  EXPECT_EQ(errorTraces(), 1u);
  EXPECT_EQ(errorTraces("Failed to create ns dir /var/run/netns : File exists"), 1u);

  // An existing name is left as it is.
  traces_->clear();
  errno = 0;
  EXPECT_EQ(Orvan::netNsAdd(ns.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(errorTraces("Cannot open " + ns.path() + " : File exists"), 1u);
  EXPECT_EQ(Orvan::netNsInode(ns.c_str()), first);
  EXPECT_EQ(threadNs(), home_);

  // Unless it is replaced: a new, empty namespace under the same name.
  ASSERT_EQ(Orvan::netNsAddEvenIfPresent(ns.c_str()), 0);
  U32 const second = Orvan::netNsInode(ns.c_str());
  EXPECT_NE(second, first);
  EXPECT_NE(second, allOnes);
  EXPECT_TRUE(onlyLoUp(ns.name()));
  EXPECT_EQ(threadNs(), home_);

  traces_->clear();
  EXPECT_EQ(Orvan::netNsDelete(ns.c_str()), 0);
  EXPECT_FALSE(listed(ns.name()));
  EXPECT_EQ(errorTraces(), 0u);
  EXPECT_EQ(Orvan::netNsDelete(ns.c_str()), 0);
  EXPECT_EQ(errorTraces("Tried to delete a ns that didn't exist: " + ns.path()), 1u);
}

// What ip makes and removes, the functions see: existence, entry and the inode number.
TEST_F(NamedNetnsTest, TheIpToolAndTheFunctionsAgree) {
  ScratchNs ns;
  struct Step {
    char const* what;
    std::string command;  // empty: none
    bool exists;
  } const steps[] = {
      {"never made", "", false},
      {"added by ip", "netns add " + ns.name(), true},
      {"deleted by ip", "netns del " + ns.name(), false},
  };
  for (auto const& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.command.empty()) {
      ASSERT_TRUE(ip(step.command));
    }
    traces_->clear();
    errno = 0;
    EXPECT_EQ(Orvan::netNsExists(ns.c_str()), step.exists);
    if (!step.exists) {
      EXPECT_EQ(errno, ENOENT);
      EXPECT_EQ(errorTraces(), 0u);
    }
    bool valid = !step.exists;
    EXPECT_EQ(Orvan::validateNetNs(ns.name(), &valid), 0);
    EXPECT_EQ(valid, step.exists);
    EXPECT_EQ(threadNs(), home_);
    EXPECT_EQ(Orvan::netNsInode(ns.c_str()), step.exists ? statInode(ns.path()) : allOnes);
  }
  bool valid = false;
  EXPECT_EQ(Orvan::validateNetNs(Orvan::DEFAULT_NS, &valid), 0);
  EXPECT_TRUE(valid);
  EXPECT_EQ(threadNs(), home_);
}

// The ip tool, another process, pins a namespace of its own under the default name: a thread
// that had just learnt that no default was pinned takes its next socket there, and its own
// namespace again once the tool has deleted it.
TEST_F(NamedNetnsTest, TheDefaultPinnedByTheIpToolTakesTheNextSocket) {
  // The run directory quiet long enough for the thread to keep the absence it sees.
  ASSERT_TRUE(KelTest::runUntilQuiet(runDir));
  auto socketNsOfDefault = [] {
    int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
    U64 const ns = s >= 0 ? socketNs(s) : 0;
    if (s >= 0) ::close(s);
    return ns;
  };
  std::string const pinnedPath = std::string(runDir) + "/" + Orvan::DEFAULT_NS;
  // A thread that has learnt nothing of the default yet.
  std::thread([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(socketNsOfDefault(), home_);
    ASSERT_TRUE(ip(std::string("netns add ") + Orvan::DEFAULT_NS));
    U64 const pinned = inodeOf(pinnedPath);
    EXPECT_NE(pinned, home_);
    EXPECT_EQ(socketNsOfDefault(), pinned);
    EXPECT_TRUE(ip(std::string("netns del ") + Orvan::DEFAULT_NS));
    EXPECT_EQ(socketNsOfDefault(), home_);
    EXPECT_EQ(threadNs(), home_);
  }).join();
  if (inodeOf(pinnedPath) != 0) ip(std::string("netns del ") + Orvan::DEFAULT_NS);
}

// A file nothing is mounted on counts as existing, cannot be entered, and is removed by
// netNsDelete though its unmount fails.
TEST_F(NamedNetnsTest, AFileThatIsNoMountPointExistsAndIsRemoved) {
  ScratchNs ns;
  int fd = ::open(ns.path().c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(Orvan::netNsExists(ns.c_str()));
  bool valid = true;
  EXPECT_EQ(Orvan::validateNetNs(ns.name(), &valid), 0);
  EXPECT_FALSE(valid);
  EXPECT_EQ(threadNs(), home_);
  traces_->clear();
  EXPECT_EQ(Orvan::netNsDelete(ns.c_str()), 0);
  EXPECT_EQ(errorTraces("Cannot umount " + ns.path() + " : Invalid argument"), 1u);
  EXPECT_FALSE(Orvan::netNsExists(ns.c_str()));
}

// The empty name would be the run directory itself, and the others no file directly inside
// it: every function refuses them and touches nothing. The run directory is a mount point
// here, as after remountNsRunDir, so that unmounting it would show.
TEST_F(NamedNetnsTest, NamesThatAreNoNamespaceFileAreRefusedAndTouchNothing) {
  ASSERT_EQ(::mount(runDir, runDir, nullptr, MS_BIND, nullptr), 0);
  {
    ScratchNs a, b;
    ASSERT_TRUE(ip("netns add " + a.name()));
    ASSERT_EQ(Orvan::netNsAdd(b.c_str()), 0);
    std::string const list = ipOut("netns list");
    U64 const inodes[] = {inodeOf(a.path()), inodeOf(b.path())};
    auto const mounts = mountsOn(runDir);

    std::string const tooLong(5000, 'n');
    struct Case {
      std::string name;
      int err;
    } const cases[] = {
        {"", EINVAL}, {"/", EINVAL}, {".", EINVAL}, {"..", EINVAL}, {"../netns", EINVAL}, {tooLong, ENAMETOOLONG},
    };
    for (auto const& c : cases) {
      SCOPED_TRACE(c.name.substr(0, 20));
      char const* n = c.name.c_str();
      struct Call {
        char const* what;
        std::function<bool()> refused;  // the failure result
      } const calls[] = {
          {"netNsExists", [&] { return !Orvan::netNsExists(n); }},
          {"netNsDelete", [&] { return Orvan::netNsDelete(n) == -1; }},
          {"netNsInode", [&] { return Orvan::netNsInode(n) == allOnes; }},
          {"netNsAdd", [&] { return Orvan::netNsAdd(n) == -1; }},
          {"netNsAddEvenIfPresent", [&] { return Orvan::netNsAddEvenIfPresent(n) == -1; }},
          {"validateNetNs",
           [&] {
             bool valid = true;
             return Orvan::validateNetNs(c.name, &valid) == -1 && valid;
           }},
      };
      for (auto const& call : calls) {
        SCOPED_TRACE(call.what);
        traces_->clear();
        errno = 0;
        EXPECT_TRUE(call.refused());
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(errorTraces(), 1u);
        EXPECT_EQ(errorTraces("Invalid ns name " + c.name + " : " + std::strerror(c.err)), 1u);
      }
    }
    EXPECT_EQ(ipOut("netns list"), list);
    EXPECT_EQ(inodeOf(a.path()), inodes[0]);
    EXPECT_EQ(inodeOf(b.path()), inodes[1]);
    EXPECT_EQ(mountsOn(runDir), mounts);
    EXPECT_EQ(threadNs(), home_);
  }
  EXPECT_EQ(::umount2(runDir, MNT_DETACH), 0);
}

// In a mount namespace of its own, so that the program's run directory stays as it was.
TEST_F(NamedNetnsTest, RemountNsRunDirMakesTheRunDirectoryASharedMountPoint) {
  int status = KelTest::inChild([] {
    if (::unshare(CLONE_NEWNS) != 0) return 1;
    while (::umount2(runDir, MNT_DETACH) == 0) {
    }
    // Mounts the host may have on the same path stay listed, hidden under the sandbox's
    // /var/run: only what the call adds is counted.
    size_t const hidden = mountsOn(runDir).size();
    if (Orvan::remountNsRunDir() != 0) return 3;
    auto mounts = mountsOn(runDir);
    if (mounts.size() != hidden + 1 || mounts.back().find("shared:") == std::string::npos) return 4;
    // Again: it is a mount point now, made shared once more.
    if (Orvan::remountNsRunDir() != 0 || mountsOn(runDir).size() != hidden + 1) return 5;
    // Namespaces made in it are mounted inside it.
    ScratchNs ns;
    if (Orvan::netNsAdd(ns.c_str()) != 0 || !Orvan::netNsExists(ns.c_str())) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

TEST_F(NamedNetnsTest, TheRunDirectoryIsMadeAndOpened) {
  ScratchNs ns;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  DIR* dir = Orvan::openNsRunDir();
  ASSERT_NE(dir, nullptr);
  std::set<std::string> names;
  while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  EXPECT_TRUE(names.count(ns.name()));
  ASSERT_TRUE(ip("netns del " + ns.name()));

  // Gone, it cannot be opened; made again, it is empty, mode 0755. In a mount namespace of
  // the child's own, where nothing is mounted on it.
  int status = KelTest::inChild([this] {
    if (::unshare(CLONE_NEWNS) != 0) return 1;
    while (::umount2(runDir, MNT_DETACH) == 0) {
    }
    if (::rmdir(runDir) != 0) return 2;
    traces_->clear();
    errno = 0;
    if (Orvan::openNsRunDir() != nullptr || errno != ENOENT) return 3;
    if (errorTraces("Failed to open ns dir /var/run/netns : No such file or directory") != 1) return 4;
    traces_->clear();
    Orvan::mkNsRunDir();
    if (errorTraces() != 0) return 5;
    struct stat st;
    if (::stat(runDir, &st) != 0 || (st.st_mode & 07777) != 0755) return 6;
    Orvan::mkNsRunDir();
    return errorTraces("Failed to create ns dir /var/run/netns : File exists") == 1 ? 0 : 7;
  });
  EXPECT_EQ(status, 0) << "check that failed in the child";
}

// Two processes create one name at once: the exclusive create lets exactly one through.
TEST_F(NamedNetnsTest, OfTwoProcessesAddingOneNameExactlyOneSucceeds) {
  ScratchNs ns;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    std::fflush(nullptr);
    child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(10);  // released when the parent closes its end
      int rc = Orvan::netNsAdd(ns.c_str());
      ::_exit(rc == 0 ? 0 : errno == EEXIST ? 1 : 2);
    }
  }
  ::close(go[0]);
  ::close(go[1]);
  std::multiset<int> results;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    results.insert(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  EXPECT_EQ(results, (std::multiset<int>{0, 1}));
  EXPECT_NE(inodeOf(ns.path()), home_);
  EXPECT_TRUE(onlyLoUp(ns.name()));
}

// The default name never gets a new namespace: whatever the function and whatever was
// pinned before, it ends pinned to the program's own namespace (or left as it was), and
// socketAt(DEFAULT_NS) keeps reaching the program's namespace, "lo" untouched.
TEST_F(NamedNetnsTest, TheDefaultNameOnlyEverPinsTheProgramsOwnNamespace) {
  ScratchNs elsewhere;
  ASSERT_TRUE(ip("netns add " + elsewhere.name()));
  U64 const other = inodeOf(elsewhere.path());
  // "lo" down, so that bringing it up would show; a veth end, so that ip shows which
  // namespace the default name reaches.
  ASSERT_TRUE(ip("link set lo down"));
  NetnsTest::VethPair veth("orvdef0", "", "orvdef1", "");
  ASSERT_TRUE(veth.ok());
  std::string const defaultPath = NetnsTest::nsPath(Orvan::DEFAULT_NS);

  enum Before { none, home, other_ };
  struct Case {
    char const* what;
    int (*add)(char const*);
    Before before;
    int rc;
    int err;
    Before after;
  } const cases[] = {
      {"netNsAdd, nothing pinned", Orvan::netNsAdd, none, 0, 0, home},
      {"netNsAdd, pinned here", Orvan::netNsAdd, home, -1, EEXIST, home},
      {"netNsAdd, pinned elsewhere", Orvan::netNsAdd, other_, -1, EEXIST, other_},
      {"netNsAddEvenIfPresent, nothing pinned", Orvan::netNsAddEvenIfPresent, none, 0, 0, home},
      {"netNsAddEvenIfPresent, pinned here", Orvan::netNsAddEvenIfPresent, home, 0, 0, home},
      {"netNsAddEvenIfPresent, pinned elsewhere", Orvan::netNsAddEvenIfPresent, other_, 0, 0, home},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchNs::remove(Orvan::DEFAULT_NS);
    if (c.before == home) {
      ASSERT_EQ(Orvan::mountDefaultNetNs(), 0);
    }
    if (c.before == other_) {
      ASSERT_EQ(::close(::open(defaultPath.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0)), 0);
      ASSERT_EQ(::mount(elsewhere.path().c_str(), defaultPath.c_str(), nullptr, MS_BIND, nullptr), 0);
    }
    traces_->clear();
    errno = 0;
    EXPECT_EQ(c.add(Orvan::DEFAULT_NS), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(errorTraces("Cannot open " + defaultPath + " : File exists"), 1u);
    }
    U64 const expected = c.after == home ? home_ : other;
    EXPECT_EQ(inodeOf(defaultPath), expected);
    EXPECT_EQ(mountsOn(defaultPath).size(), 1u);
    int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
    EXPECT_EQ(socketNs(s), expected);
    ::close(s);
    bool const vethSeen = ipOut("-n default -o link").find("orvdef0") != std::string::npos;
    EXPECT_EQ(vethSeen, c.after == home);
    EXPECT_EQ(ipOut("-o link show lo").find(",UP"), std::string::npos) << "lo was brought up";
    EXPECT_EQ(threadNs(), home_);
  }
  ScratchNs::remove(Orvan::DEFAULT_NS);
  EXPECT_TRUE(ip("link set lo up"));
}

// The calling thread's namespace is its own, not the main thread's: from a second thread
// (where the main thread is, or elsewhere) and from the main thread after it moved, netNsAdd
// pins a new namespace and validateNetNs enters it, both leaving the caller where it stood;
// the default name pins the namespace the program started in.
TEST_F(NamedNetnsTest, EveryThreadInEveryNamespace) {
  ScratchNs away;
  ASSERT_TRUE(ip("netns add " + away.name()));
  U64 const awayNs = inodeOf(away.path());
  std::string const defaultPath = NetnsTest::nsPath(Orvan::DEFAULT_NS);
  struct Case {
    char const* what;
    bool secondThread;
    bool moved;
  } const cases[] = {{"second thread", true, false}, {"second thread, moved", true, true}, {"main thread, moved", false, true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchNs fresh;
    auto body = [&] {
      if (c.moved) {
        ASSERT_EQ(Orvan::setNsByName(away.c_str()), 0);
      }
      U64 const here = threadNs();
      EXPECT_EQ(here, c.moved ? awayNs : home_);
      ASSERT_EQ(Orvan::netNsAdd(fresh.c_str()), 0);
      EXPECT_EQ(threadNs(), here);
      U64 const made = inodeOf(fresh.path());
      EXPECT_NE(made, home_);
      EXPECT_NE(made, awayNs);
      EXPECT_TRUE(onlyLoUp(fresh.name())) << ipOut("-n " + fresh.name() + " -o link");
      bool valid = false;
      EXPECT_EQ(Orvan::validateNetNs(fresh.name(), &valid), 0);
      EXPECT_TRUE(valid);
      EXPECT_EQ(threadNs(), here);
      for (int (*pin)() : {+[] { return Orvan::netNsAddEvenIfPresent(Orvan::DEFAULT_NS); }, &Orvan::mountDefaultNetNs}) {
        ScratchNs::remove(Orvan::DEFAULT_NS);
        ASSERT_EQ(pin(), 0);
        EXPECT_EQ(inodeOf(defaultPath), home_);
        int const s = Orvan::socketAt(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0, Orvan::DEFAULT_NS);
        EXPECT_EQ(socketNs(s), home_);
        ::close(s);
        EXPECT_EQ(threadNs(), here);
      }
      ScratchNs::remove(Orvan::DEFAULT_NS);
      if (c.moved) {
        EXPECT_EQ(Orvan::setNsByName(Orvan::DEFAULT_NS), 0);
      }
    };
    if (c.secondThread) {
      std::thread(body).join();
    } else {
      body();
    }
    EXPECT_EQ(threadNs(), home_);
  }
}

TEST_F(NamedNetnsTest, MountDefaultNetNsPinsTheProgramsNamespaceOnce) {
  std::string const defaultPath = NetnsTest::nsPath(Orvan::DEFAULT_NS);
  ASSERT_EQ(Orvan::mountDefaultNetNs(), 0);
  EXPECT_EQ(inodeOf(defaultPath), inodeOf("/proc/self/ns/net"));
  traces_->clear();
  EXPECT_EQ(Orvan::mountDefaultNetNs(), 0);
  EXPECT_EQ(errorTraces(), 1u);
  EXPECT_EQ(errorTraces(defaultPath + " exists"), 1u);
  EXPECT_EQ(mountsOn(defaultPath).size(), 1u);

  // A stale file nothing is mounted on is replaced.
  ScratchNs::remove(Orvan::DEFAULT_NS);
  ASSERT_EQ(::close(::open(defaultPath.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0)), 0);
  EXPECT_EQ(Orvan::mountDefaultNetNs(), 0);
  EXPECT_EQ(inodeOf(defaultPath), inodeOf("/proc/self/ns/net"));
  EXPECT_EQ(mountsOn(defaultPath).size(), 1u);
  ScratchNs::remove(Orvan::DEFAULT_NS);
}

}  // namespace
