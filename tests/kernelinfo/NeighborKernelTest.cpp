// Neighbours against the kernel: what ip and ping do to a namespace's neighbour tables, as the
// mirror's directory follows them; three Managers of three namespaces under one shared cap as
// links and neighbours come and go and the cap rises; lost events for real, repaired by the
// resync and its sweep.
#include "NeighborTestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using NeighborTest::Manager;

// One neighbour as ip or the mirror tells it.
struct Row {
  std::string dev, dst, mac;
  bool permanent = false;
  friend bool operator<(Row const& a, Row const& b) {
    return std::tie(a.dev, a.dst, a.mac, a.permanent) < std::tie(b.dev, b.dst, b.mac, b.permanent);
  }
  friend bool operator==(Row const& a, Row const& b) { return !(a < b) && !(b < a); }
  friend std::ostream& operator<<(std::ostream& os, Row const& r) {
    return os << r.dev << ' ' << r.dst << ' ' << r.mac << (r.permanent ? " permanent" : "");
  }
};
using Rows = std::set<Row>;

// The neighbours of a namespace in a state the mirror stores, as `ip -j neigh show` lists them.
Rows kernelRows(std::string const& ns) {
  static std::regex const object("\\{[^{}]*\\}");
  static std::regex const field("\"(dst|dev|lladdr)\":\"([^\"]*)\"");
  static std::regex const states("\"state\":\\[([^\\]]*)\\]");
  std::string const json = NetnsTest::ipOut("-n " + ns + " -j neigh show");
  Rows rows;
  for (std::sregex_iterator o(json.begin(), json.end(), object), end; o != end; ++o) {
    std::string const text = o->str();
    Row r;
    r.mac = "00:00:00:00:00:00";
    for (std::sregex_iterator f(text.begin(), text.end(), field); f != end; ++f) {
      std::string const key = (*f)[1];
      (key == "dst" ? r.dst : key == "dev" ? r.dev : r.mac) = (*f)[2];
    }
    std::smatch s;
    std::regex_search(text, s, states);
    std::string const st = s.size() > 1 ? s[1].str() : "";
    bool usable = false;
    for (char const* u : {"REACHABLE", "STALE", "DELAY", "PROBE", "PERMANENT"})
      usable = usable || st.find(u) != std::string::npos;
    r.permanent = st.find("PERMANENT") != std::string::npos;
    if (usable) rows.insert(r);
  }
  return rows;
}

template <class A>
std::string textOf(A const& a) {
  std::ostringstream os;
  os << a;
  return os.str();
}
Rows mirroredRows(Kel::Ptr<Arp::NeighborDir> const& dir) {
  Rows rows;
  for (auto d = dir->arpIntfStatusIter(); d.valid(); ++d) {
    for (auto e = d.value()->arpEntryIter(); e.valid(); ++e)
      rows.insert({d.key(), textOf(e.key()), textOf(e.value().ethAddr()), e.value().isStatic()});
    for (auto e = d.value()->ip6NeighborEntryIter(); e.valid(); ++e)
      rows.insert({d.key(), textOf(e.key()), textOf(e.value().ethAddr()), e.value().isStatic()});
  }
  return rows;
}

// Counts the times one IPv4 and one IPv6 address are stored again in the status it watches.
class ComeBacks : public Arp::ArpIntfStatus::NotifieeConst {
 public:
  ComeBacks(Arp::ArpIntfStatus const* s, Orvan::IpAddr a, Orvan::Ip6Addr const& a6) : NotifieeConst(s), a_(a), a6_(a6) {}
  void onArpEntry(Orvan::IpAddr a) override { count += a == a_ && notifier()->arpEntryHas(a); }
  void onIp6NeighborEntry(Orvan::Ip6Addr const& a) override { count += a == a6_ && notifier()->ip6NeighborEntryHas(a); }
  int count = 0;

 private:
  Orvan::IpAddr a_;
  Orvan::Ip6Addr a6_;
};

class NeighborKernelTest : public NeighborTest::NeighborFixture {
 protected:
  // Until the directory shows what the kernel has; false, with both told, when it does not.
  ::testing::AssertionResult followsKernel(std::string const& ns, Kel::Ptr<Arp::NeighborDir> const& dir) {
    Rows want;
    bool const same = KelTest::runUntil([&] {
      want = kernelRows(ns);
      return mirroredRows(dir) == want;
    });
    if (same) return ::testing::AssertionSuccess();
    auto out = ::testing::AssertionFailure() << "kernel:";
    for (Row const& r : want) out << "\n  " << r;
    out << "\nmirror:";
    for (Row const& r : mirroredRows(dir)) out << "\n  " << r;
    return out;
  }
  // Stored and waiting ARP entries of a Manager.
  static std::pair<U32, U32> held(Manager const& m) {
    U32 stored = 0;
    for (auto d = m.neighborDirByDeviceName()->arpIntfStatusIter(); d.valid(); ++d) stored += d.value()->arpEntries();
    return {stored, m.neighborDirNumArpRetryEntry()};
  }
};

// ip's changes of every kind, IPv4 and IPv6, followed one after the other; a neighbour that
// never answers (ping: INCOMPLETE, then FAILED) and a bridge forwarding entry stored nowhere.
TEST_F(NeighborKernelTest, FollowsIpAndPing) {
  std::vector<std::string> links = MirrorTest::quietLinks;
  links.push_back("addr add 10.1.0.1/16 dev v0");
  links.push_back("addr add fd00::1/64 dev v0 nodad");
  std::string const& ns = filledNs(links);
  make(ns, true);
  struct Step {
    char const* name;
    std::vector<std::string> commands;
  } const steps[] = {
      {"permanent", {"neigh add 10.1.0.2 lladdr 02:00:00:00:00:02 dev v0 nud permanent",
                     "neigh add fd00::2 lladdr 02:00:00:00:00:02 dev v0 nud permanent"}},
      {"reachable and stale", {"neigh add 10.1.0.3 lladdr 02:00:00:00:00:03 dev v0 nud reachable",
                               "neigh add 10.1.0.4 lladdr 02:00:00:00:00:04 dev v1 nud stale",
                               "neigh add fd00::3 lladdr 02:00:00:00:00:03 dev v0 nud stale"}},
      {"replaced", {"neigh replace 10.1.0.2 lladdr 02:00:00:00:00:22 dev v0 nud stale",
                    "neigh replace 10.1.0.4 lladdr 02:00:00:00:00:44 dev v1 nud permanent",
                    "neigh replace fd00::2 lladdr 02:00:00:00:00:23 dev v0 nud reachable"}},
      {"noarp", {"neigh add 10.1.0.5 lladdr 02:00:00:00:00:05 dev v0 nud noarp"}},
      {"deleted", {"neigh del 10.1.0.3 dev v0", "neigh del fd00::3 dev v0"}},
      {"flushed", {"neigh flush dev v0"}},
      {"permanent flushed", {"neigh flush dev v1 nud permanent", "neigh flush dev v0 nud permanent"}},
  };
  for (Step const& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(MirrorTest::batch(ns, s.commands));
    EXPECT_TRUE(followsKernel(ns, dir_));
  }
  EXPECT_EQ(shared_->neighborDirNumArpEntry() + shared_->neighborDirNumIp6NeighborEntry(), 0u);
  EXPECT_GE(traced(7, "entry for 10.1.0.5/02:00:00:00:00:05 is in NOARP state"), 1u);

  NetnsTest::run("ip netns exec " + ns + " ping -c 1 -W 1 10.1.0.77");
  EXPECT_TRUE(KelTest::runUntil([&] { return traced(5, "got a message for 10.1.0.77 entry is in FAILED state") > 0; }));
  ASSERT_TRUE(NetnsTest::run("bridge -n " + ns + " fdb add 02:00:00:00:00:99 dev v0 self permanent").status == 0);
  EXPECT_TRUE(KelTest::runUntil([&] { return traced(8, "Skipping Neighbor message of family: 7") > 0; }));
  EXPECT_EQ(entries(dir_), 0u);
  EXPECT_EQ(mgr_->neighborDirNumArpRetryEntry() + mgr_->neighborDirNumIp6NeighborRetryEntry(), 0u);
}

// Three namespaces of 20 neighbours each, one shared cap of 30 set before any Manager: the
// Managers made in turn store what room is left and keep the rest waiting. A link deleted in
// the second frees its places for the third; neighbours deleted in the first do too; a cap
// of 100 stores everything.
TEST_F(NeighborKernelTest, CapsAcrossManagers) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(30);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (auto const& n : MirrorTest::neighbours("add", "v0", 20)) commands.push_back(n);
  NetnsTest::ScratchNs nsB{"orvmirb"}, nsC{"orvmirc"};
  std::string const& a = filledNs(commands);
  for (NetnsTest::ScratchNs const* ns : {&nsB, &nsC}) {
    ASSERT_TRUE(NetnsTest::ip("netns add " + ns->name()));
    ASSERT_TRUE(MirrorTest::batch(ns->name(), commands));
  }
  make(a, true);
  Kel::Ptr<Arp::NeighborDir> const dirB = Arp::neighborDirFactory("b");
  Kel::Ptr<Arp::NeighborDir> const dirC = Arp::neighborDirFactory("c");
  Manager::Ptr const b = KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("b"), dirB, shared_,
                                                           nsB.c_str());
  Manager::Ptr const c = KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("c"), dirC, shared_,
                                                           nsC.c_str());
  using Held = std::pair<U32, U32>;
  auto countsAgree = [&] {
    return shared_->neighborDirNumArpEntry() == entries(dir_) + entries(dirB) + entries(dirC) &&
           shared_->neighborDirNumArpRetryEntry() ==
               mgr_->neighborDirNumArpRetryEntry() + b->neighborDirNumArpRetryEntry() + c->neighborDirNumArpRetryEntry();
  };
  EXPECT_EQ(held(*mgr_), Held(20, 0));
  EXPECT_EQ(held(*b), Held(10, 10));
  EXPECT_EQ(held(*c), Held(0, 20));
  EXPECT_TRUE(countsAgree());

  ASSERT_TRUE(NetnsTest::ip("-n " + nsB.name() + " link del v0"));
  EXPECT_TRUE(KelTest::runUntil([&] { return held(*b) == Held(0, 0) && held(*c) == Held(10, 10); }));
  EXPECT_EQ(dirB->arpIntfStatuses(), 0u);
  EXPECT_TRUE(countsAgree());

  std::vector<std::string> const five(MirrorTest::neighbours("del", "v0", 5));
  ASSERT_TRUE(MirrorTest::batch(a, five));
  EXPECT_TRUE(KelTest::runUntil([&] { return held(*mgr_) == Held(15, 0) && held(*c) == Held(15, 5); }));
  EXPECT_TRUE(countsAgree());

  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(100);  // every Manager resyncs at once
  EXPECT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress() && !b->resyncInProgress() && !c->resyncInProgress(); }));
  EXPECT_EQ(held(*mgr_), Held(15, 0));
  EXPECT_EQ(held(*b), Held(0, 0));
  EXPECT_EQ(held(*c), Held(20, 0));
  EXPECT_TRUE(countsAgree());
  EXPECT_TRUE(followsKernel(nsC.name(), dirC));
}

// Caps raised by one up to exactly what the namespace holds, three IPv4 and three IPv6
// neighbours: through the resync each raise starts, every entry is stored or waiting, never
// both, and the counts are what the directories hold. Neighbours the kernel then deletes
// leave the mirror for good: their freed places go to no waiting copy of themselves.
TEST_F(NeighborKernelTest, CapsRaisedByOneKeepEachEntryStoredOrWaiting) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (auto const& n : MirrorTest::neighbours("add", "v0", 3)) commands.push_back(n);
  for (int i = 2; i <= 4; ++i)
    commands.push_back("neigh add fd00::" + std::to_string(i) + " lladdr 02:00:00:00:01:0" + std::to_string(i) +
                       " dev v0 nud permanent");
  std::string const& ns = filledNs(commands);
  make(ns, true);
  // Stored and waiting entries of v0 with the Manager's and the shared counts, out of `total`
  // neighbours a family.
  auto exclusive = [&](U32 arpStored, U32 ip6Stored, U32 total = 3) -> ::testing::AssertionResult {
    U32 arpWaiting = 0, ip6Waiting = 0;
    for (auto d = mgr_->neighborDirByDeviceNamePending()->arpIntfStatusIter(); d.valid(); ++d)
      for (auto e = d.value()->arpEntryIter(); e.valid(); ++e, ++arpWaiting)
        if (arps(dir_, d.key().c_str()) && dir_->arpIntfStatus(d.key())->arpEntryHas(e.key()))
          return ::testing::AssertionFailure() << textOf(e.key()) << " stored and waiting";
    for (auto d = mgr_->ip6NeighborDirByDeviceNamePending()->arpIntfStatusIter(); d.valid(); ++d)
      for (auto e = d.value()->ip6NeighborEntryIter(); e.valid(); ++e, ++ip6Waiting)
        if (ip6s(dir_, d.key().c_str()) && dir_->arpIntfStatus(d.key())->ip6NeighborEntryHas(e.key()))
          return ::testing::AssertionFailure() << textOf(e.key()) << " stored and waiting";
    std::vector<U32> const got{arps(dir_, "v0"),
                               ip6s(dir_, "v0"),
                               arpWaiting,
                               ip6Waiting,
                               mgr_->neighborDirNumArpRetryEntry(),
                               mgr_->neighborDirNumIp6NeighborRetryEntry(),
                               shared_->neighborDirNumArpEntry(),
                               shared_->neighborDirNumIp6NeighborEntry(),
                               shared_->neighborDirNumArpRetryEntry(),
                               shared_->neighborDirNumIp6NeighborRetryEntry()};
    U32 const arpLeft = total - arpStored, ip6Left = total - ip6Stored;
    std::vector<U32> const want{arpStored, ip6Stored, arpLeft,   ip6Left, arpLeft,
                                ip6Left,   arpStored, ip6Stored, arpLeft, ip6Left};
    if (got == want) return ::testing::AssertionSuccess();
    auto out = ::testing::AssertionFailure() << "stored, waiting, counted, shared:";
    for (U32 n : got) out << ' ' << n;
    return out;
  };
  auto settled = [&] { return KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }); };
  EXPECT_TRUE(exclusive(0, 0));
  // The first of the dump, the first to be stored and the first to wait.
  Orvan::IpAddr const firstArp = mgr_->neighborDirByDeviceNamePending()->arpIntfStatus("v0")->arpEntryIter().key();
  Orvan::Ip6Addr const firstIp6 =
      mgr_->ip6NeighborDirByDeviceNamePending()->arpIntfStatus("v0")->ip6NeighborEntryIter().key();
  for (U32 cap = 1; cap <= 3; ++cap) {
    SCOPED_TRACE(cap);
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(cap);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(exclusive(cap, cap - 1));
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(cap);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(exclusive(cap, cap));
  }

  // The kernel marks each FAILED, then deletes it: neither may be stored again in between.
  Kel::Ptr<ComeBacks> const watch = new ComeBacks(dir_->arpIntfStatus("v0").ptr(), firstArp, firstIp6);
  ASSERT_TRUE(MirrorTest::batch(ns, {"neigh del " + textOf(firstArp) + " dev v0", "neigh del " + textOf(firstIp6) + " dev v0"}));
  EXPECT_TRUE(KelTest::runUntil([&] { return traced(5, "got a delete message for " + textOf(firstArp)) > 0; }));
  EXPECT_TRUE(followsKernel(ns, dir_));
  EXPECT_FALSE(dir_->arpIntfStatus("v0")->arpEntryHas(firstArp));
  EXPECT_FALSE(dir_->arpIntfStatus("v0")->ip6NeighborEntryHas(firstIp6));
  EXPECT_TRUE(exclusive(2, 2, 2));
  EXPECT_EQ(watch->count, 0);
}

// Two namespaces of five neighbours each under a cap of ten. The owner takes two entries out
// of the first Manager's directory; when that Manager goes, the shared count is what the
// second holds, and a new Manager of the first namespace finds room for all five again.
TEST_F(NeighborKernelTest, TeardownGivesBackWhatItCountedNotWhatItsDirectoryHolds) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(10);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (auto const& n : MirrorTest::neighbours("add", "v0", 5)) commands.push_back(n);
  NetnsTest::ScratchNs nsB{"orvmirb"};
  std::string const& a = filledNs(commands);
  ASSERT_TRUE(NetnsTest::ip("netns add " + nsB.name()));
  ASSERT_TRUE(MirrorTest::batch(nsB.name(), commands));
  make(a, true);
  Kel::Ptr<Arp::NeighborDir> const dirB = Arp::neighborDirFactory("b");
  Manager::Ptr const b = KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("b"), dirB, shared_,
                                                           nsB.c_str());
  ASSERT_EQ(held(*mgr_), std::make_pair(5u, 0u));
  ASSERT_EQ(held(*b), std::make_pair(5u, 0u));
  dir_->arpIntfStatus("v0")->arpEntryDel(NeighborTest::ip("10.1.0.2"));
  dir_->arpIntfStatus("v0")->arpEntryDel(NeighborTest::ip("10.1.0.3"));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 10u) << "their places stay this Manager's while it lives";

  mgr_ = nullptr;
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 5u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 0u);
  Kel::Ptr<Arp::NeighborDir> const again = Arp::neighborDirFactory("again");
  Manager::Ptr const c = KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("c"), again, shared_,
                                                           a.c_str());
  EXPECT_EQ(held(*c), std::make_pair(5u, 0u));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 10u);
  EXPECT_TRUE(followsKernel(a, again));
}

// The subscription socket overflows while the loop rests: 5000 deletions lost. The resync
// three seconds later and its sweep, in many turns, leave the directory as the kernel's table.
TEST_F(NeighborKernelTest, LostDeletionsRepairedByTheResync) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(10000);
  std::vector<std::string> commands = MirrorTest::quietLinks;
  for (auto const& n : MirrorTest::neighbours("add", "v0", 5010)) commands.push_back(n);
  std::string const& ns = filledNs(commands);
  ::setenv("DOZI_RCVBUFSIZE", "4096", 1);
  make(ns, true);
  EXPECT_EQ(entries(dir_), 5010u);
  std::vector<std::string> deletions = MirrorTest::neighbours("del", "v0", 5010);
  deletions.resize(5000);
  ASSERT_TRUE(MirrorTest::batch(ns, deletions));
  ASSERT_TRUE(KelTest::runUntil([&] { return mgr_->enobufs() == 1; }));
  KelTest::ManualTime::advance(3.0);
  EXPECT_EQ(mgr_->resyncAttempts(), 1u);
  ASSERT_TRUE(KelTest::runUntil([&] { return !mgr_->resyncInProgress(); }, 10.0));
  EXPECT_GE(traced(3, "doCleanupOldState: starting"), 5000u / 32);
  EXPECT_TRUE(followsKernel(ns, dir_));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 10u);
}

}  // namespace
