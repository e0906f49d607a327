// The sweep after a resync over the retry lists and the neighbour directory, on manual time: the
// burst limit and its bookmarks, turns that resume after the owner removed what was
// bookmarked or changed the root, a synchronous resync whose sweep takes more than one turn, and a cap set by a
// directory reactor in the middle of a turn.
#include "NeighborTestSupport.h"

#include <KelTest/Sandbox.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using KernelNetworkInfo::ResyncState;
using NeighborTest::HandResync;
using NeighborTest::ip;
using NeighborTest::ip6;
using NeighborTest::Manager;

Orvan::IpAddr arpAt(int n) { return Orvan::IpAddr(0x0A000000u + U32(n)); }  // 10.0.x.y
Orvan::Ip6Addr ip6At(int n) { return Orvan::Ip6Addr(0x20010db8, 0, 0, U32(n)); }

class NeighborSweepTest : public NeighborTest::NeighborFixture {
 protected:
  void SetUp() override {
    NeighborFixture::SetUp();
    if (IsSkipped()) return;
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(5000);
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(5000);
  }
  // Entries stored by the Manager, counted, `from` to `from + count - 1`.
  static void storeArp(Manager& m, char const* dev, int from, int count) {
    for (int i = from; i < from + count; ++i) m.doAddNeighborEntry(dev, Orvan::EthAddr(), arpAt(i), false, false);
  }
  static void storeIp6(Manager& m, char const* dev, int from, int count) {
    for (int i = from; i < from + count; ++i) m.doAddIp6NeighborEntry(dev, Orvan::EthAddr(), ip6At(i), false, false);
  }
  // Turns of the cleanup clock until the sweep ends (at most `max`); how many ran.
  U32 turnsUntilDone(U32 max = 10) {
    U32 turns = 0;
    while (mgr_->resyncInProgress() && turns < max) {
      if (mgr_->resyncHelperSm()->cleanupClockTimeMin() == Kel::infinity) break;
      KelTest::turn();
      ++turns;
    }
    return turns;
  }
  U32 stored() const { return shared_->neighborDirNumArpEntry() + shared_->neighborDirNumIp6NeighborEntry(); }
};

// The burst cases: how much the first turn removes, where it stops, and that the following
// turns leave exactly the confirmed entries.
TEST_F(NeighborSweepTest, BurstsAndBookmarks) {
  struct Case {
    char const* name;
    U32 limit;
    std::function<void(Manager&, HandResync&)> fill;
    U32 keptAtEnd;
    U32 removedFirst;
    ResyncState bookmark;  // after the first turn
    U32 laterTurns;
    U32 devicesAtEnd;  // the reported ones, emptied or not
  };
  Case const cases[] = {
      {"no limit", 0, [](Manager& m, HandResync&) { storeArp(m, "eth7", 1, 100); }, 0, 100, {}, 0, 0},
      {"32 stale", 32, [](Manager& m, HandResync&) { storeArp(m, "eth7", 1, 32); }, 0, 32, {}, 0, 0},
      {"33 stale, a device the dump reported", 32,
       [](Manager& m, HandResync& r) {
         storeArp(m, "eth7", 1, 33);
         storeArp(m, "eth7", 100, 1);
         r.confirm("eth7", arpAt(100));
       },
       1, 32, ResyncState("eth7", arpAt(33), Orvan::Ip6Addr()), 1, 1},
      {"20 + 20 on a device the dump did not report", 32,
       [](Manager& m, HandResync&) {
         storeArp(m, "eth8", 1, 20);
         storeIp6(m, "eth8", 1, 20);
       },
       0, 32, ResyncState("eth8", Orvan::IpAddr(), Orvan::Ip6Addr()), 1, 0},
      {"stop on an IPv6 entry", 32,
       [](Manager& m, HandResync& r) {
         storeArp(m, "eth7", 1, 10);
         storeArp(m, "eth7", 100, 1);
         storeIp6(m, "eth7", 1, 30);
         r.confirm("eth7", arpAt(100));
       },
       1, 32, ResyncState("eth7", Orvan::IpAddr(), ip6At(23)), 1, 1},
      {"0.0.0.0 as the stop point", 32,
       [](Manager& m, HandResync& r) {
         storeArp(m, "eth7", 1, 32);
         m.doAddNeighborEntry("eth7", Orvan::EthAddr(), Orvan::IpAddr(), false, false);
         storeArp(m, "eth7", 100, 1);
         r.confirm("eth7", arpAt(100));
       },
       1, 32, ResyncState("eth7", Orvan::IpAddr(), Orvan::Ip6Addr()), 1, 1},
      {"1000 kept, 1 stale", 32,
       [](Manager& m, HandResync& r) {
         storeArp(m, "eth7", 1, 1001);
         for (int i = 2; i <= 1001; ++i) r.confirm("eth7", arpAt(i));
       },
       1000, 1, {}, 0, 1},
      {"stale on two devices, kept on a third", 32,
       [](Manager& m, HandResync& r) {
         storeArp(m, "eth6", 1, 20);
         storeIp6(m, "eth7", 1, 20);
         storeArp(m, "eth8", 100, 5);
         for (int i = 100; i < 105; ++i) r.confirm("eth8", arpAt(i));
         storeIp6(m, "eth9", 1, 20);
       },
       5, 32, ResyncState("eth7", Orvan::IpAddr(), Orvan::Ip6Addr()), 1, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    mgr_ = nullptr;
    dir_ = Arp::neighborDirFactory("neighbours");
    shared_->resyncCountIs(0);
    Manager& m = mirror();
    m.maxNeighborUpdateBurstSizeIs(c.limit);
    HandResync resync(m);
    c.fill(m, resync);
    U32 const before = stored();
    traces_->clear();
    m.doCleanupOldState();
    EXPECT_EQ(before - stored(), c.removedFirst);
    EXPECT_EQ(m.resyncState(), c.bookmark);
    EXPECT_EQ(m.resyncInProgress(), c.laterTurns != 0);
    EXPECT_EQ(turnsUntilDone(), c.laterTurns);
    EXPECT_FALSE(m.resyncInProgress());
    EXPECT_EQ(m.resyncState(), ResyncState());
    EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync"), 1u);
    EXPECT_EQ(traced(3, "doCleanupOldState: starting"), 1 + c.laterTurns);
    EXPECT_EQ(entries(dir_), c.keptAtEnd);
    EXPECT_EQ(stored(), c.keptAtEnd);
    EXPECT_EQ(shared_->resyncCount(), 1u);
    EXPECT_EQ(dir_->arpIntfStatuses(), c.devicesAtEnd);
  }
}

// The bookmark's texts and the ring records of the neighbour sweep.
TEST_F(NeighborSweepTest, TracesOfAResumedSweep) {
  Manager& m = mirror();
  HandResync resync(m);
  storeArp(m, "eth7", 1, 10);
  storeIp6(m, "eth7", 1, 30);
  storeArp(m, "eth7", 100, 1);
  resync.confirm("eth7", arpAt(100));
  storeIp6(m, "eth8", 1, 1);
  m.doCleanupOldState();
  EXPECT_EQ(traced(5, "removing 10.0.0.1 from eth7"), 1u);
  EXPECT_EQ(traced(8, "skipping 10.0.0.100"), 1u);
  EXPECT_EQ(traced(7, "removing 2001:db8::1 from eth7"), 1u);
  flikker_->clear();
  KelTest::turn();
  EXPECT_FALSE(m.resyncInProgress());
  auto const three = flikker_->texts(3);
  ASSERT_GE(three.size(), 3u);
  EXPECT_EQ(three[0], "doCleanupOldState: starting: resyncAttempts() 1");
  EXPECT_EQ(three[1], "arpIntfStatusBookmark=eth7");
  EXPECT_EQ(three[2], "arpEntryBookmark=0.0.0.0neighEntryBookmark=2001:db8::17");
  EXPECT_EQ(flikker_->count(7, "removing 2001:db8::1e from eth7"), 1u);
  EXPECT_EQ(flikker_->count(7, " removing arpEntry for 2001:db8::1 on eth8"), 1u);
  EXPECT_EQ(flikker_->count(3, "doCleanupOldState: finishing resync, resyncAttempts() 1"), 1u);
}

// Waiting entries: those of a device the dump did not report go together; of a reported device
// only the unconfirmed ones, and the device's retry status with its last entry.
TEST_F(NeighborSweepTest, RetryListsSwept) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  storeArp(m, "eth7", 1, 3);  // all wait: the caps are 0
  storeIp6(m, "eth7", 1, 2);
  storeArp(m, "eth9", 1, 2);
  storeIp6(m, "eth6", 1, 1);
  HandResync resync(m);
  resync.confirm("eth7", arpAt(2));
  resync.confirm("eth6", ip6At(7));
  m.doCleanupOldState();
  EXPECT_FALSE(m.resyncInProgress());
  Kel::Ptr<Arp::NeighborDir> const arpRetry = m.neighborDirByDeviceNamePending();
  Kel::Ptr<Arp::NeighborDir> const ip6Retry = m.ip6NeighborDirByDeviceNamePending();
  ASSERT_EQ(arpRetry->arpIntfStatuses(), 1u);
  EXPECT_EQ(arps(arpRetry), 1u);
  EXPECT_TRUE(arpRetry->arpIntfStatus("eth7")->arpEntryHas(arpAt(2)));
  EXPECT_EQ(ip6Retry->arpIntfStatuses(), 0u);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(m.neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(traced(8, " skipping  10.0.0.2"), 1u);
  EXPECT_EQ(flikker_->count(5, " removing 10.0.0.1 from eth7"), 1u);
  EXPECT_EQ(flikker_->count(5, " empty collection for eth7"), 1u);  // the IPv6 list's
  EXPECT_EQ(flikker_->count(5, " empty collection for eth6"), 1u);
  EXPECT_EQ(traced(5, "doDeleteAllArpsFromArpRetryList arpEntry# 0 arpRetryEntry# 3"), 1u);
}

// An address that waits and is stored too (the owner stored it itself) is stored only after
// the sweep, although the dump confirmed it: a waiting copy would take a place for itself.
TEST_F(NeighborSweepTest, AWaitingCopyOfAStoredEntryGoes) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  storeArp(m, "eth7", 1, 2);  // both wait: the cap is 0
  dir_->arpIntfStatusIs("eth7")->arpEntryIs(Arp::ArpEntryStatus(arpAt(1), Orvan::EthAddr(), false));
  HandResync resync(m);
  resync.confirm("eth7", arpAt(1));
  resync.confirm("eth7", arpAt(2));
  m.doCleanupOldState();
  EXPECT_FALSE(m.resyncInProgress());
  Kel::Ptr<Arp::NeighborDir> const retry = m.neighborDirByDeviceNamePending();
  EXPECT_EQ(arps(retry), 1u);
  EXPECT_TRUE(retry->arpIntfStatus("eth7")->arpEntryHas(arpAt(2)));
  EXPECT_TRUE(dir_->arpIntfStatus("eth7")->arpEntryHas(arpAt(1)));
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 1u);
}

// Between turns the owner removes the bookmarked device, or the bookmarked entry: the next turn
// goes on from the first device, or from the device's first entry, and leaves nothing stale.
TEST_F(NeighborSweepTest, OwnerRemovedWhatWasBookmarked) {
  for (bool wholeDevice : {true, false}) {
    SCOPED_TRACE(wholeDevice ? "device" : "entry");
    mgr_ = nullptr;
    dir_ = Arp::neighborDirFactory("neighbours");
    Manager& m = mirror();
    HandResync resync(m);
    storeArp(m, "eth6", 100, 3);
    for (int i = 100; i < 103; ++i) resync.confirm("eth6", arpAt(i));
    storeArp(m, "eth7", 1, 40);
    storeArp(m, "eth7", 200, 1);
    resync.confirm("eth7", arpAt(200));
    storeArp(m, "eth8", 1, 5);
    m.doCleanupOldState();
    ASSERT_EQ(m.resyncState(), ResyncState("eth7", arpAt(33), Orvan::Ip6Addr()));
    if (wholeDevice)
      dir_->arpIntfStatusDel("eth7");
    else
      dir_->arpIntfStatus("eth7")->arpEntryDel(arpAt(33));
    EXPECT_EQ(turnsUntilDone(), 1u);
    EXPECT_FALSE(m.resyncInProgress());
    EXPECT_EQ(arps(dir_, "eth6"), 3u);
    EXPECT_EQ(arps(dir_, "eth7"), wholeDevice ? 0u : 1u);
    EXPECT_EQ(dir_->arpIntfStatus("eth8"), nullptr);
    EXPECT_EQ(entries(dir_), wholeDevice ? 3u : 4u);
  }
}

// A resumed turn sweeps the root again only when something changed it since the turn before:
// what the owner added between turns, and the dump did not confirm, goes in the next turn.
TEST_F(NeighborSweepTest, ResumedTurnSweepsTheRootWhenItChanged) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    mgr_ = nullptr;
    dir_ = Arp::neighborDirFactory("neighbours");
    Manager& m = mirror();
    Orvan::IpAddrWithMask const kept(ip("10.9.0.1"), 24), added(ip("10.9.0.2"), 24);
    root_->interface(7)->addrIs(kept, true);
    HandResync resync(m);
    m.interfaceDuringSync(7)->addrIs(kept, true);
    storeArp(m, "eth7", 1, 40);
    m.doCleanupOldState();
    ASSERT_TRUE(m.resyncInProgress());
    if (changed) {
      root_->interface(7)->addrIs(added, true);
      intf(*root_, 9, "eth9");
    }
    traces_->clear();
    EXPECT_EQ(turnsUntilDone(), 1u);
    EXPECT_FALSE(m.resyncInProgress());
    EXPECT_TRUE(root_->interface(7)->addr(kept));
    EXPECT_FALSE(root_->interface(7)->addr(added));
    EXPECT_EQ(root_->interface(9), nullptr);
    EXPECT_EQ(root_->interfaceByName("eth9"), nullptr);
    EXPECT_EQ(traced(5, "removing address 10.9.0.2/24 from 7"), changed ? 1u : 0u);
    EXPECT_EQ(traced(1, "removing interface for 9"), changed ? 1u : 0u);
    EXPECT_EQ(arps(dir_), 0u);
  }
}

// A synchronous resync whose sweep needs more than one turn returns once the first turn ran;
// the cleanup clock brings the others. In a child, so that a hang ends there.
TEST_F(NeighborSweepTest, SynchronousResyncReturnsAfterTheFirstTurn) {
  std::string const& ns = filledNs({});
  int const status = KelTest::inChild([&] {
    ::alarm(10);
    make(ns, true);
    intf(*root_, 7, "eth7");
    storeArp(*mgr_, "eth7", 1, 40);
    mgr_->ipInfoIs(true);
    if (!mgr_->resyncInProgress()) return 1;
    if (stored() != 8) return 2;
    if (mgr_->resyncState().arpIntfStatusBookmark() != "eth7") return 3;
    if (turnsUntilDone() != 1) return 4;
    if (mgr_->resyncInProgress() || stored() != 0) return 5;
    mgr_ = nullptr;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A reactor of the directory sets a cap while a turn removes an entry: the cap's synchronous
// resync runs inside the turn and starts afresh; the interrupted turn stops at once, and the
// new resync's sweep ends the work with every count right.
TEST_F(NeighborSweepTest, CapSetByADirectoryReactorInATurn) {
  make(filledNs({}), true);
  intf(*root_, 7, "eth7");
  storeArp(*mgr_, "eth7", 1, 40);
  Kel::Ptr<NeighborTest::OnFirstRemoval> const reactor = new NeighborTest::OnFirstRemoval(
      dir_->arpIntfStatus("eth7").ptr(), [&] { shared_->maxArpEntriesInNeighborDirByDeviceNameIs(6000); });
  mgr_->doResync(true);  // its dump reports none of them
  EXPECT_EQ(mgr_->resyncAttempts(), 2u);
  EXPECT_EQ(traced(3, "doCleanupOldState: starting: resyncAttempts() 1"), 1u);
  EXPECT_EQ(traced(3, "doCleanupOldState: starting: resyncAttempts() 2"), 1u);
  // The first turn removed one entry before the cap came; the second resync's first turn 32.
  EXPECT_EQ(stored(), 40u - 1 - 32);
  EXPECT_EQ(turnsUntilDone(), 1u);
  EXPECT_FALSE(mgr_->resyncInProgress());
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(entries(dir_), 0u);
  EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync"), 1u);
  EXPECT_GE(readFd(), 0);
}

}  // namespace
