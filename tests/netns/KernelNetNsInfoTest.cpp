// The published namespace list and its run-directory watcher, against the kernel's inotify,
// the ip tool and, for bytes the kernel would never send, a pipe in place of the inotify
// descriptor.
#include "NetnsTestSupport.h"

#include <Orvan/KernelNetNsInfo.h>

#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/syscall.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using KernelNetNsInfo::Manager;
using KernelNetNsInfo::Node;
using KernelNetNsInfo::Root;
using NetnsTest::ip;
using NetnsTest::run;
using NetnsTest::ScratchNs;
using Orvan::NamespaceName;

// Every notification of a Root, in order.
class RootLog : public Root::NotifieeConst {
 public:
  using NotifieeConst::NotifieeConst;
  // A Root tells of a Node's arrival and of its removal through this same call, so the two leave
  // identical text in the log.
  void onNetNs(U32 iNode) override { events.push_back("netNs " + std::to_string(iNode)); }
  void onNetNsByName(NamespaceName const& name) override { events.push_back("byName " + name.value()); }
  // Since entries don't say whether something came or went, the tests read that from the position
  // in this list, and clear it before each step they want to look at alone.
  std::vector<std::string> events;
};

// Counts changes of one Node's ifName; the count moves on a change of value, not on each set.
class NodeLog : public Node::NotifieeConst {
 public:
  using NotifieeConst::NotifieeConst;
  void onIfName() override { ++ifNames; }
  int ifNames = 0;
};

// Root and Node on their own: data and notifications, no rule between the collections.
class RootTest : public KelTest::PlatformTest {};

TEST_F(RootTest, CollectionsTellOncePerChangeAndKeepNoRuleBetweenThem) {
  // Declared first so that it is destroyed last, after every Ptr in the test body has let go.
  KelTest::LiveObjects live;
  Kel::Ptr<Root> root = KernelNetNsInfo::rootFactory("netns");
  Kel::Ptr<RootLog> log(new RootLog(root.ptr()));

  // The first call with an inode number makes the Node and tells the log; the repeat below returns
  // the same Node and adds no event.
  Kel::Ptr<Node> a = root->netNsIs(7);
  EXPECT_EQ(root->netNsIs(7), a);
  EXPECT_EQ(a->parent(), root.ptr());
  EXPECT_EQ(a->iNode(), 7u);
  EXPECT_TRUE(a->ifName().empty());
  Kel::Ptr<Node> b = root->netNsIs(9);

  Kel::Ptr<NodeLog> nodeLog(new NodeLog(a.ptr()));
  a->ifNameIs("alpha");
  a->ifNameIs("alpha");
  EXPECT_EQ(nodeLog->ifNames, 1);

  // Four of the next six calls change the entry and notify: the first set, the replacement by b,
  // the removal and the set after it. They are the four "byName alpha" entries expected below.
  root->netNsByNameIs("alpha", a);
  root->netNsByNameIs("alpha", a);        // same Node: nobody told
  root->netNsByNameIs("ghost", nullptr);  // absent and null: nothing
  root->netNsByNameIs("alpha", b);        // replaced
  root->netNsByNameIs("alpha", nullptr);  // removed
  root->netNsByNameIs("alpha", a);
  EXPECT_EQ(root->netNsByName("alpha"), a);
  EXPECT_EQ(root->netNsByName("ghost"), nullptr);

  // Each removal leaves the other collection as it is.
  EXPECT_EQ(root->netNsDel(7), a);
  // A removed Node survives through the Ptr held here and through the name "alpha", but it has
  // lost its parent.
  EXPECT_EQ(a->parent(), nullptr);
  EXPECT_EQ(root->netNsDel(7), nullptr);
  EXPECT_EQ(root->netNsByName("alpha"), a);
  // Here b is in both collections; taking its name away must leave it reachable as inode 9.
  root->netNsByNameIs("beta", b);
  EXPECT_EQ(root->netNsByNameDel("beta"), b);
  EXPECT_EQ(root->netNsByNameDel("beta"), nullptr);
  EXPECT_EQ(root->netNs(9), b);

  // In order: Nodes 7 and 9 made, "alpha" set, replaced, removed and set again, Node 7 removed,
  // "beta" set and removed. The second removals of 7 and "beta" find nothing and add no entry.
  std::vector<std::string> const want{"netNs 7",      "netNs 9",      "byName alpha", "byName alpha",
                                      "byName alpha", "byName alpha", "netNs 7",      "byName beta",
                                      "byName beta"};
  EXPECT_EQ(log->events, want);
  // The one Node left is 9, while the one name left is "alpha", which still refers to the removed
  // Node 7. Equal counts don't mean the collections match.
  EXPECT_EQ(root->netNss(), 1u);
  EXPECT_EQ(root->netNsByNames(), 1u);

  // One character over the limit of 150. The exception must come before anything is stored, so the
  // count stays at one.
  EXPECT_THROW(root->netNsByNameIs(std::string(151, 'n').c_str(), b), Kel::RangeException);
  EXPECT_EQ(root->netNsByNames(), 1u);
  root->netNsByNameDel("alpha");
  nodeLog = nullptr;
  log = nullptr;
}

// Destroying a Root sends a netNs notification for each Node it still lists, but none for the
// names, so an observer of names can't rely on hearing of their end this way.
TEST_F(RootTest, DestructionTellsEachNodeAndNoName) {
  KelTest::LiveObjects live;
  Kel::Ptr<Root> root = KernelNetNsInfo::rootFactory("netns");
  Kel::Ptr<Node> kept = root->netNsIs(3);
  root->netNsIs(4);
  root->netNsByNameIs("three", kept);
  // The weak hold is what lets the next line destroy the Root while the log still watches it. The
  // log is attached after the insertions, so it records just the events of destruction.
  Kel::Ptr<RootLog> log(new RootLog(root.ptr(), Kel::Hold::weak));
  root = nullptr;
  EXPECT_EQ(log->events, (std::vector<std::string>{"netNs 3", "netNs 4"}));
  // The Node outlives its Root through this Ptr and must not be left pointing at a destroyed
  // parent.
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(log->notifier(), nullptr);
}

// Both types and their attributes are looked up by string, so renaming one in the code without its
// registered name fails here, not at compile time.
TEST_F(RootTest, TypesAreFoundByTheirReplicatedNames) {
  struct Case {
    char const* type;
    std::vector<char const*> attrs;
  } const cases[] = {{"KernelNetNsInfo::Root", {"netNs", "netNsByName"}},
                     {"KernelNetNsInfo::Node", {"iNode", "ifName"}}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.type);
    Kel::TypeInfo const* t = Kel::TypeInfo::lookup(c.type);
    ASSERT_NE(t, nullptr);
    for (char const* a : c.attrs) EXPECT_NE(t->attr(a), nullptr) << a;
  }
}

// Holds the Root, a log of its notifications and the watcher that fills it. The watcher isn't
// started by SetUp: each test first puts the run directory in the state it wants, then calls
// start().
class WatcherTest : public NetnsTest::NetnsFixture {
 protected:
  void SetUp() override {
    NetnsFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before anything is built.
    if (IsSkipped()) return;
    root_ = KernelNetNsInfo::rootFactory("netns");
    // Attached before any watcher exists, so the events of the first listing are recorded too.
    log_ = new RootLog(root_.ptr());
  }
  void TearDown() override {
    // The watcher goes first, while the Root it fills still exists and before the files are
    // removed, so the clean-up isn't taken for changes to follow.
    manager_ = nullptr;
    log_ = nullptr;
    root_ = nullptr;
    for (auto const& f : files_) ScratchNs::remove(f);
    NetnsFixture::TearDown();
  }

  // Needs a Root without Nodes: the Manager asserts this when it is made.
  void start() { manager_ = KernelNetNsInfo::managerFactory(nullptr, root_); }

  // The inode number as the stat tool reports it through the mount.
  static U32 statInode(std::string const& name) {
    auto r = run("stat -L -c %i " + NetnsTest::nsPath(name));
    // A failed stat gives U32(-1), which makes the comparison in the test fail, where std::stoul
    // would throw on empty output.
    return r.status == 0 ? U32(std::stoul(r.out)) : U32(-1);
  }
  // A plain file in the run directory, removed at the end.
  std::string touch(std::string const& name) {
    // Noted before the file is made, so TearDown removes it even if the test stops early. A name
    // touched twice is listed twice.
    files_.push_back(name);
    // The temporary stream creates the file and closes it within this statement, so the file is
    // there, empty, when touch returns.
    std::ofstream(NetnsTest::nsPath(name));
    return name;
  }
  // A namespace mounted on an existing file.
  static bool mountNs(std::string const& name) {
    // unshare bind-mounts the new namespace on the file, which keeps it alive after "true" exits.
    // The mount creates no directory entry, so inotify reports nothing and a file already pending
    // has to wait for the retry clock.
    return run("unshare --net=" + NetnsTest::nsPath(name) + " true").status == 0;
  }

  // name -> inode of every published namespace, after checking that both collections agree.
  std::map<std::string, U32> published() const {
    std::map<std::string, U32> out;
    // The walk starts from the names, so a Node left without a name goes unnoticed here; tests
    // that care also check netNss().
    for (auto it = root_->netNsByNameIter(); it.valid(); ++it) {
      Kel::Ptr<Node> const node = it.value();
      EXPECT_EQ(root_->netNs(node->iNode()), node) << it.key().value();
      out[it.key().value()] = node->iNode();
    }
    return out;
  }
  // The names waiting in crudFile: files that are present but could not be published. Call it
  // after start(), as manager_ is null until then.
  std::vector<std::string> pending() const {
    std::vector<std::string> out;
    for (auto it = manager_->crudFileIter(); it.valid(); ++it) out.push_back(it.key());
    return out;
  }
  bool isPublished(std::string const& name) const { return root_->netNsByName(name.c_str()) != nullptr; }
  // Matches by prefix and counts since the traces were last cleared, so a prefix that stops before
  // the file name counts the message for every file.
  U32 traced(int level, std::string_view prefix) const { return traces_->count("NetNsInfo", level, prefix); }

  Kel::Ptr<Root> root_;
  Kel::Ptr<RootLog> log_;
  Kel::Ptr<Manager> manager_;
  std::vector<std::string> files_;
};

TEST_F(WatcherTest, ListsAtStartThenFollowsCreationAndDeletion) {
  KelTest::LiveObjects live;
  ScratchNs before, after;
  ASSERT_TRUE(ip("netns add " + before.name()));
  touch(".hidden");
  U32 const beforeInode = statInode(before.name());
  start();
  EXPECT_EQ(published(), (std::map<std::string, U32>{{before.name(), beforeInode}}));
  EXPECT_EQ(root_->netNs(beforeInode)->ifName().value(), before.name());
  // The Node is announced before the name that refers to it.
  EXPECT_EQ(log_->events, (std::vector<std::string>{"netNs " + std::to_string(beforeInode), "byName " + before.name()}));
  // Hidden files are listed like any other; "." and ".." never.
  EXPECT_EQ(pending(), std::vector<std::string>{".hidden"});
  EXPECT_EQ(traced(9, "Manager::addNetNsToRoot crud file add .hidden"), 1u);
  // As a prefix this would match ".hidden" as well as "." and "..", so a zero rules out the
  // message for all three.
  EXPECT_EQ(traced(9, "stat failed for ."), 0u);
  EXPECT_EQ(traced(9, "Manager::addNetNsToRoot validate failed on ."), 0u);
  ASSERT_TRUE(manager_->netnsFd());
  EXPECT_GE(manager_->netnsFd()->descriptor(), 0);
  EXPECT_TRUE(manager_->netnsFd()->nonBlocking());
  EXPECT_EQ(traced(8, "Setting Fd to socket descriptor " + std::to_string(manager_->netnsFd()->descriptor())), 1u);
  EXPECT_EQ(traced(9, "No valid fd yet"), 1u);

  log_->events.clear();
  ASSERT_TRUE(ip("netns add " + after.name()));
  // Events wait in the inotify descriptor until the loop runs, so the result is awaited, not
  // checked straight after the ip command.
  ASSERT_TRUE(KelTest::runUntil([&] { return isPublished(after.name()); }));
  U32 const afterInode = statInode(after.name());
  EXPECT_EQ(published()[after.name()], afterInode);
  EXPECT_EQ(root_->netNs(afterInode)->ifName().value(), after.name());
  EXPECT_TRUE(manager_->crudFile(".hidden"));
  EXPECT_FALSE(manager_->crudFile(after.name()));

  ASSERT_TRUE(ip("netns del " + before.name()));
  ASSERT_TRUE(KelTest::runUntil([&] { return !isPublished(before.name()); }));
  EXPECT_EQ(root_->netNs(beforeInode), nullptr);
  // A removal keeps the order of an addition: first the Node's notification, then the name's.
  std::vector<std::string> const want{"netNs " + std::to_string(afterInode), "byName " + after.name(),
                                      "netNs " + std::to_string(beforeInode), "byName " + before.name()};
  EXPECT_EQ(log_->events, want);

  // A delete of a name neither published nor pending changes nothing.
  log_->events.clear();
  ::unlink(NetnsTest::nsPath(".hidden").c_str());
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFiles() == 0; }));
  touch("stray");
  ::unlink(NetnsTest::nsPath("stray").c_str());
  // The file is created and unlinked before the loop runs, so it is already gone when its create
  // event is handled and doesn't become pending. Its delete therefore traces "netns delete", not
  // the "crud file delete" of a pending file.
  ASSERT_TRUE(KelTest::runUntil([&] { return traced(9, "Manager::deleteNetNsFromRoot netns delete stray") == 1; }));
  EXPECT_TRUE(log_->events.empty());
  EXPECT_EQ(published().size(), 1u);
  manager_ = nullptr;
  // The Root keeps what was published.
  EXPECT_EQ(root_->netNss(), 1u);
  // Emptying one collection leaves the other alone, so both have to be emptied.
  root_->netNsByNameDelAll();
  root_->netNsDelAll();
}

// A file that cannot be entered yet waits for the one-second retry clock.
TEST_F(WatcherTest, LateMountIsPublishedByTheRetryClock) {
  start();
  touch("late");
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFile("late"); }));
  EXPECT_TRUE(manager_->clockRunning());
  // The clock's start as manual time, taken before any advance, so that the expiry can be worked
  // out as started + 1.0.
  double const started = Kel::now();
  ASSERT_TRUE(mountNs("late"));

  // A second file half a second later shares the running clock.
  KelTest::ManualTime::advance(0.5);
  touch("later");
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFile("later"); }));
  // The prefix ends before the name, so one match for two pending files shows that "later" started
  // no clock of its own.
  EXPECT_EQ(traced(9, "Manager::addNetNsToRoot Starting timer for "), 1u);
  EXPECT_FALSE(isPublished("late"));

  // With half a second gone this advances by 1.0 - 0.5 - 1/1024, about 0.499, and stops just short
  // of the expiry. The next advance covers the last 1/1024.
  KelTest::ManualTime::advance(started + 1.0 - Kel::now() - 1.0 / 1024);
  EXPECT_FALSE(isPublished("late"));
  KelTest::ManualTime::advance(1.0 / 1024);
  EXPECT_TRUE(isPublished("late"));
  EXPECT_EQ(published()["late"], statInode("late"));
  EXPECT_EQ(traced(9, "Manager::handleTimer Stopping timer"), 1u);
  // "later" still cannot be entered: the pass started the clock again.
  EXPECT_EQ(pending(), std::vector<std::string>{"later"});
  EXPECT_TRUE(manager_->clockRunning());
  // The pass stops the clock before it tries the pending files again, and the one that still fails
  // starts it anew, for another full second.
  EXPECT_EQ(traced(9, "Manager::addNetNsToRoot Starting timer for later"), 1u);

  // A pending file that goes only leaves crudFile; the clock fires once more for nothing.
  ::unlink(NetnsTest::nsPath("later").c_str());
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFiles() == 0; }));
  EXPECT_EQ(traced(9, "Manager::deleteNetNsFromRoot crud file delete later"), 1u);
  // Removing the last pending file left the clock running; this expiry finds nothing to retry, so
  // the clock stays stopped.
  KelTest::ManualTime::advance(1.0);
  EXPECT_FALSE(manager_->clockRunning());
  EXPECT_EQ(traced(9, "Manager::handleTimer Stopping timer"), 2u);
  EXPECT_EQ(published().size(), 1u);
}

// Two names of one namespace: deleting one keeps the Node published under the other.
TEST_F(WatcherTest, AliasesKeepTheNodeWhileANameRemains) {
  ScratchNs ns;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  start();
  U32 const inode = statInode(ns.name());
  touch("alias");
  // The bind mount is in place before the loop reads the create event, so the first attempt to
  // enter the file succeeds and no retry is needed.
  ASSERT_EQ(run("mount --bind " + ns.path() + " " + NetnsTest::nsPath("alias")).status, 0);
  ASSERT_TRUE(KelTest::runUntil([&] { return isPublished("alias"); }));
  EXPECT_EQ(published(), (std::map<std::string, U32>{{ns.name(), inode}, {"alias", inode}}));
  EXPECT_EQ(root_->netNss(), 1u);
  // The Node has one ifName for all its names, and the name published last takes it.
  EXPECT_EQ(root_->netNs(inode)->ifName().value(), "alias");

  log_->events.clear();
  ScratchNs::remove("alias");
  ASSERT_TRUE(KelTest::runUntil([&] { return !isPublished("alias"); }));
  EXPECT_EQ(published(), (std::map<std::string, U32>{{ns.name(), inode}}));
  // With "alias" gone, the ifName falls back to the name that remains.
  EXPECT_EQ(root_->netNs(inode)->ifName().value(), ns.name());
  // No netNs event, since the Node stays listed while a name refers to it. Deleting the last name
  // below brings both events.
  EXPECT_EQ(log_->events, std::vector<std::string>{"byName alias"});

  log_->events.clear();
  ASSERT_TRUE(ip("netns del " + ns.name()));
  ASSERT_TRUE(KelTest::runUntil([&] { return root_->netNss() == 0; }));
  EXPECT_EQ(log_->events, (std::vector<std::string>{"netNs " + std::to_string(inode), "byName " + ns.name()}));
}

// A name longer than a NamespaceName is refused where it would be published or withdrawn;
// the records around it are still handled.
TEST_F(WatcherTest, OverlongNameIsRefusedAndTheOthersGoOn) {
  start();
  std::string const longName(151, 'x');
  ScratchNs ns;
  touch(longName);
  // Mounted before the create event is read, so the file can be entered and gets as far as
  // publishing, where 151 characters are one too many.
  ASSERT_TRUE(mountNs(longName));
  ASSERT_TRUE(ip("netns add " + ns.name()));
  ASSERT_TRUE(KelTest::runUntil([&] { return isPublished(ns.name()); }));
  EXPECT_EQ(traced(0, "Manager::addNetNsToRoot " + longName + ": NamespaceName::bytes > 150 not allowed"), 1u);
  EXPECT_EQ(published().size(), 1u);

  // Pending, any length waits; the retry pass refuses it again and goes on.
  ScratchNs::remove(longName);
  touch(longName);
  touch("short");
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFiles() == 2; }));
  ASSERT_TRUE(mountNs(longName));
  ASSERT_TRUE(mountNs("short"));
  KelTest::ManualTime::advance(1.0);
  EXPECT_TRUE(isPublished("short"));
  // The refused name stays pending, and its refusal didn't keep "short" from being published in
  // the same pass.
  EXPECT_EQ(pending(), std::vector<std::string>{longName});
  // One refusal came from the create event and the second from the retry pass.
  EXPECT_EQ(traced(0, "Manager::addNetNsToRoot " + longName), 2u);

  // Deleting a published-looking long name is refused as well.
  ScratchNs::remove(longName);
  ASSERT_TRUE(KelTest::runUntil([&] { return manager_->crudFiles() == 0; }));
  // The count covers the whole test: the first removal of this name, when it wasn't pending, left
  // no such trace.
  EXPECT_EQ(traced(9, "Manager::deleteNetNsFromRoot crud file delete " + longName), 1u);
}

// The kernel drops events once its queue is full and says so with IN_Q_OVERFLOW; the watcher
// then lists the directory again, so nothing that happened meanwhile is lost.
TEST_F(WatcherTest, QueueOverflowListsTheDirectoryAgain) {
  ScratchNs gone, kept, born;
  ASSERT_TRUE(ip("netns add " + gone.name()));
  ASSERT_TRUE(ip("netns add " + kept.name()));
  touch("waiting");
  start();
  ASSERT_EQ(published().size(), 2u);

  // Used if the limit can't be read: a stream that fails to open leaves the variable as it is.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  std::string const flood = NetnsTest::nsPath("f");
  // Each round queues at least a create and a delete, and the loop doesn't run meanwhile to drain
  // them. With a limit of 16384 that is 8292 rounds and 16584 events, 200 more than fit.
  for (int i = 0; i < queued / 2 + 100; ++i) {
    int fd = ::open(flood.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(flood.c_str());
  }
  // All of these are lost.
  ASSERT_TRUE(ip("netns del " + gone.name()));
  ASSERT_TRUE(ip("netns add " + born.name()));
  ::unlink(NetnsTest::nsPath("waiting").c_str());
  touch("new-pending");

  // The create event of this name was dropped, so its publication shows that the new listing took
  // place.
  ASSERT_TRUE(KelTest::runUntil([&] { return isPublished(born.name()); }, 20.0));
  EXPECT_EQ(traced(1, "inotify events were lost"), 1u);
  EXPECT_EQ(published(),
            (std::map<std::string, U32>{{kept.name(), statInode(kept.name())}, {born.name(), statInode(born.name())}}));
  // Checked apart from the names, because published() would not show a Node left behind by the
  // lost deletion.
  EXPECT_EQ(root_->netNss(), 2u);
  EXPECT_EQ(pending(), std::vector<std::string>{"new-pending"});
}

// Bytes the kernel would not send, through a pipe in place of the inotify descriptor.
TEST_F(WatcherTest, RecordWalkTakesOnlyWhatTheBytesHold) {
  ScratchNs ns;
  ASSERT_TRUE(ip("netns add " + ns.name()));
  start();
  ASSERT_EQ(published().size(), 1u);
  int p[2];
  // Non-blocking like the inotify descriptor it replaces; otherwise the read from an empty pipe
  // below would hang the test.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(manager_->netnsFd()->descriptor());
  // From here the watcher owns p[0] and closes it when it is destroyed, so the test must not.
  manager_->netnsFd()->descriptorIs(p[0]);

  // Builds one record as inotify lays it out: the fixed header, then exactly len bytes of name,
  // filled up with NULs or cut. A len equal to the name's length leaves no NUL at the end.
  auto record = [](U32 mask, std::string const& name, U32 len) {
    std::string r(sizeof(inotify_event), '\0');
    inotify_event ev{};
    ev.wd = 1;
    ev.mask = mask;
    ev.len = len;
    std::memcpy(r.data(), &ev, sizeof ev);
    std::string padded = name;
    padded.resize(std::max<size_t>(len, name.size()), '\0');
    return r + padded.substr(0, len);
  };
  U32 const inode = statInode(ns.name());
  // The order matters, as each case starts from what the last one left. The first withdraws the
  // name, the second adds and withdraws it, the third publishes it. It is thus published when the
  // cut-off delete arrives, a header and 4 of its 100 name bytes, and acting on that record would
  // show as events.
  struct Case {
    char const* what;
    std::string bytes;
    std::vector<std::string> events;
    char const* refused;  // the level-0 trace, if any
  } const cases[] = {
      {"a record, then 5 stray bytes", record(IN_DELETE, ns.name(), 16) + std::string(5, '\0'),
       {"netNs " + std::to_string(inode), "byName " + ns.name()}, "Failed to parse 5 bytes of inotify events"},
      {"create and delete in one record: added, then deleted",
       record(IN_CREATE | IN_DELETE, ns.name(), 16),
       {"netNs " + std::to_string(inode), "byName " + ns.name(), "netNs " + std::to_string(inode),
        "byName " + ns.name()},
       nullptr},
      {"a name filling its length without a NUL", record(IN_CREATE, ns.name(), U32(ns.name().size())),
       {"netNs " + std::to_string(inode), "byName " + ns.name()}, nullptr},
      {"8 stray bytes", std::string(8, '\1'), {}, "Failed to parse 8 bytes of inotify events"},
      {"a length beyond the bytes", record(IN_DELETE, ns.name(), 100).substr(0, 20), {},
       "Failed to parse 20 bytes of inotify events"},
      {"other bits are not acted on", record(IN_IGNORED | IN_MODIFY, ns.name(), 16), {}, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    log_->events.clear();
    // Cleared for each case, so that the level-0 count below belongs to this case alone.
    traces_->clear();
    ASSERT_EQ(::write(p[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    manager_->handleNetnsFdReadable();
    EXPECT_EQ(log_->events, c.events);
    EXPECT_EQ(traces_->count("NetNsInfo", 0), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_EQ(traced(0, c.refused), 1u);
    }
  }
  // Nothing to read, then end of file: nothing changes.
  log_->events.clear();
  manager_->handleNetnsFdReadable();
  // A single match, although the last case's call also came after the traces were cleared: one
  // call reads once and doesn't go on until the descriptor is empty.
  EXPECT_EQ(traced(9, "handleNetnsFdReadable: read failed with error: Resource temporarily unavailable"), 1u);
  ::close(p[1]);
  // With the write end closed the read returns 0, end of file, where the call before got an error.
  manager_->handleNetnsFdReadable();
  EXPECT_TRUE(log_->events.empty());
  manager_ = nullptr;
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed with the watcher
}

// Set-up failures close the inotify descriptor; a watcher without its directory holds nothing.
TEST_F(WatcherTest, FailedSetUpLeavesNoDescriptor) {
  struct Case {
    char const* what;
    long refused;
    int err;
    bool throws;
  } const cases[] = {
      {"inotify_init", SYS_inotify_init, EMFILE, true},
      {"inotify_add_watch", SYS_inotify_add_watch, ENOSPC, true},
      {"opendir", SYS_openat, EACCES, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Run in a child so that the refused system calls don't affect the rest of the tests. The
    // value returned tells which check failed, 0 meaning none.
    int const status = KelTest::inChild([&] {
      // dup returns the lowest free descriptor number. It is noted and released here, and the same
      // call at the end must give it again; a descriptor left open by the set-up would have taken
      // that number.
      int const free = ::dup(0);
      ::close(free);
      // The C library may carry out inotify_init through either system call, so both are refused.
      if (c.refused == SYS_inotify_init && !KelTest::refuseSyscall(SYS_inotify_init1, c.err)) return 1;
      if (!KelTest::refuseSyscall(c.refused, c.err)) return 2;
      try {
        Kel::Ptr<Manager> m = KernelNetNsInfo::managerFactory(nullptr, root_);
        if (c.throws) return 3;
        // Without its directory the watcher is still made, but it has no descriptor and no clock
        // running to try again.
        if (m->netnsFd() || m->clockRunning()) return 4;
      } catch (Kel::ErrnoException const& e) {
        if (!c.throws || e.errnoValue() != c.err || !e.text().empty()) return 5;
        // The cause is in the trace, not in the exception's text: for ENOSPC, the strerror text
        // followed by " from inotify_add_watch".
        if (traced(1, std::string(std::strerror(c.err)) + " from " + c.what) != 1) return 6;
      }
      // By now m has gone out of scope, so a descriptor it had held and closed would not count as
      // left open.
      int const next = ::dup(0);
      return next == free ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(WatcherTest, ARootThatIsNotEmptyIsRefused) {
  root_->netNsIs(1);
  // The pattern is a regular expression matched against the assertion's output, so the parentheses
  // of the asserted expression are escaped. The death happens in a child process, and this one
  // goes on to TearDown.
  EXPECT_DEATH(KernelNetNsInfo::managerFactory(nullptr, root_), "root\\(\\)->netNss\\(\\) == 0");
}

}  // namespace
