// The retry lists and the shared caps across Managers of one process, on crafted entries: one
// entry moved per try, the wake-up that offers a freed place to every Manager in the order they
// watch, what a cap change (also one inside a wake-up's pass) and a move to another shared
// entity do, and a Manager's teardown, which takes no place it gives back.
#include "NeighborTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using NeighborTest::arpMsg;
using NeighborTest::handle;
using NeighborTest::HandResync;
using NeighborTest::ip;
using NeighborTest::ip6;
using NeighborTest::ip6Msg;
using NeighborTest::mac;
using NeighborTest::Manager;

char const hw[] = "02:00:00:00:00:05";

class NeighborRetryTest : public NeighborTest::NeighborFixture {
 protected:
  // `count` entries 10.0.<n>.1.. reported to `m`.
  static void report(Manager& m, int net, int count) {
    for (int i = 1; i <= count; ++i) handle(m, arpMsg(("10.0." + std::to_string(net) + "." + std::to_string(i)).c_str(), hw));
  }
  static Kel::Ptr<Arp::ArpIntfStatus> waitingOn(Manager const& m, char const* dev = "eth7") {
    return m.neighborDirByDeviceNamePending()->arpIntfStatus(dev);
  }
};

// A try moves the first waiting entry; at the cap it goes back where it waits, the counts as
// before. Removals from the list report a device without waiting entries, and drop a device's
// status with its last entry.
TEST_F(NeighborRetryTest, OneTryMovesOneEntry) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(1);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  m.doProcessArpRetryList();
  EXPECT_EQ(traced(4, "doProcessArpRetryList #retryEntry 0 NS: orvmir-nosuchns"), 1u);
  report(m, 0, 3);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 2u);
  m.doProcessArpRetryList();
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 2u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 2u);
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 1u);
  std::vector<Orvan::IpAddr> order;
  for (auto it = waitingOn(m)->arpEntryIter(); it.valid(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<Orvan::IpAddr>{ip("10.0.0.3"), ip("10.0.0.2")}));  // tried, and last again

  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);  // both caps 0 again: no resync
  EXPECT_EQ(m.resyncAttempts(), 0u);
  m.doDeleteFromArpRetryList("eth9", ip("10.0.0.2"));
  EXPECT_EQ(traced(1, "doDeleteFromArpRetryList device not in pending collection: eth9"), 1u);
  EXPECT_EQ(flikker_->count(1, "doDeleteFromArpRetryList device not in pending collection: eth9"), 1u);
  m.doDeleteFromArpRetryList("eth7", ip("10.0.0.9"));  // not waiting: nothing
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 2u);
  m.doDeleteFromArpRetryList("eth7", ip("10.0.0.2"));
  m.doDeleteFromArpRetryList("eth7", ip("10.0.0.3"));
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(waitingOn(m), nullptr);
  EXPECT_EQ(flikker_->count(0, " empty collection for eth7"), 1u);
  EXPECT_EQ(flikker_->count(5, "doDeleteFromArpRetryList deleting ipAddr 10.0.0.3 from eth7 arpEntry# 1 arpRetryEntry# 1"),
            1u);

  // A count with nothing behind it follows the directory.
  m.neighborDirNumIp6NeighborRetryEntryInc(3);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 3u);
  m.doProcessIp6NeighborRetryList();
  EXPECT_EQ(m.neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(traced(0, "doProcessIp6NeighborRetryList: 3 waiting entries counted, none in the retry directory"), 1u);
}

// Removing all waiting entries of a device during a resync also takes their addresses out of
// the device's shadow status, which stays.
TEST_F(NeighborRetryTest, DeleteAllOfADevice) {
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  HandResync resync(m);
  handle(m, ip6Msg("2001:db8::1", hw));
  handle(m, ip6Msg("2001:db8::2", hw));
  resync.confirm("eth7", ip6("2001:db8::9"));
  EXPECT_EQ(ip6s(resync.syncNd()), 3u);
  m.doDeleteAllEntriesFromIp6NeighborRetryList("eth9");
  EXPECT_EQ(traced(1, "doDeleteAllEntriesFromIp6NeighborRetryList device not in pending collection: eth9"), 1u);
  flikker_->clear();
  m.doDeleteAllEntriesFromIp6NeighborRetryList("eth7");
  EXPECT_EQ(m.neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 0u);
  EXPECT_EQ(m.ip6NeighborDirByDeviceNamePending()->arpIntfStatuses(), 0u);
  EXPECT_EQ(ip6s(resync.syncNd()), 1u);
  EXPECT_EQ(traced(5, " doDeleteAllEntriesFromIp6NeighborRetryList:  arpEntry# 0 arpRetryEntry# 2"), 2u);
  EXPECT_EQ(flikker_->texts(5), (std::vector<Kel::String8>{
                                    " doDeleteAllEntriesFromIp6NeighborRetryList:  ip6NeighborEntry# 0 ip6NeighborRetryEntry# 2",
                                    " deleting 2 retry entries from eth7", " deleting 2001:db8::1",
                                    " removed sync entry 2001:db8::1 from eth7", " deleting 2001:db8::2",
                                    " removed sync entry 2001:db8::2 from eth7"}));
}

// A place freed in one Manager goes to the Manager that watches first; a later one's loop ends
// at once. A Manager with waiting entries of its own offers the place to them first. With both
// caps at 0 nothing moves, however many wait.
TEST_F(NeighborRetryTest, WakeUpInTheOrderManagersWatch) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(3);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& a = mirror();
  Kel::Ptr<Arp::NeighborDir> const dirB = Arp::neighborDirFactory("b");
  Kel::Ptr<Arp::NeighborDir> const dirC = Arp::neighborDirFactory("c");
  Manager::Ptr const b = another(dirB);
  Manager::Ptr const c = another(dirC);
  report(a, 0, 3);
  report(*b, 1, 2);
  report(*c, 2, 2);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 4u);
  handle(a, arpMsg("10.0.0.1", hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(arps(dirB), 1u);
  EXPECT_EQ(arps(dirC), 0u);
  EXPECT_EQ(b->neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(c->neighborDirNumArpRetryEntry(), 2u);
  EXPECT_EQ(traced(8, "void KernelNetworkInfo::Manager::handleMaybeDoProcessArpRetryList() Dozi : orvmir-nosuchns  "
                      "neighborDirNumArpRetryEntry 2  neighborDirNumArpEntry 3"),
            1u);  // c, after b took the place

  // The remover's own waiting entry first.
  handle(a, arpMsg("10.0.0.7", hw));
  EXPECT_EQ(a.neighborDirNumArpRetryEntry(), 1u);
  handle(a, arpMsg("10.0.0.2", hw, 0, RTM_DELNEIGH));
  EXPECT_TRUE(dir_->arpIntfStatus("eth7")->arpEntryHas(ip("10.0.0.7")));
  EXPECT_EQ(b->neighborDirNumArpRetryEntry(), 1u);

  // A higher cap reached by a wake-up: every Manager in turn while room is left.
  traces_->clear();
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  EXPECT_EQ(traced(3, "void KernelNetworkInfo::Manager::doResync(bool)"), 0u);  // both caps 0
  handle(a, arpMsg("10.0.0.3", hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(b->neighborDirNumArpRetryEntry() + c->neighborDirNumArpRetryEntry(), 3u);
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 2u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 3u);
}

// A cap change resyncs every Manager at once (a missing namespace: the resync finds no socket
// and schedules another), unless both caps are then 0; the same value tells nobody. The
// handler's " Setting neighborInfo true" sets nothing.
TEST_F(NeighborRetryTest, CapChangeResyncsEveryManager) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& a = mirror();
  Manager::Ptr const b = another(Arp::neighborDirFactory("b"));
  Manager::Ptr const plain =
      KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("r"), nullptr, shared_, NeighborTest::missingNs);
  plain->resyncHelperSm()->doCancelScheduledResync();
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(5);
  EXPECT_EQ(a.resyncAttempts(), 1u);
  EXPECT_EQ(b->resyncAttempts(), 1u);
  EXPECT_EQ(plain->resyncAttempts(), 1u);
  EXPECT_FALSE(plain->neighborInfo());
  EXPECT_EQ(traced(8, "void KernelNetworkInfo::Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange() Setting "
                      "neighborInfo true"),
            3u);
  EXPECT_EQ(traced(3, "void KernelNetworkInfo::Manager::handleMaxArpEntriesInNeighborDirByDeviceNameChange() "
                      "maxArpEntriesInNeighborDirByDeviceName=0 maxIp6NeighborEntriesInNeighborDirByDeviceName=5"),
            3u);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(5);
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(2);
  EXPECT_EQ(a.resyncAttempts(), 2u);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  EXPECT_EQ(a.resyncAttempts(), 3u);  // the IPv6 one was lowered first: the ARP cap still stood
}

// The cap falls while a wake-up's pass is under way (a reactor of the retry list lowers it):
// the entry tried goes back where it waited, and the pass, which read the cap once, ends
// instead of trying it again for ever.
TEST_F(NeighborRetryTest, WakeUpEndsWhenTheCapFallsInItsPass) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  report(m, 0, 2);
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(5);
  Kel::Ptr<NeighborTest::OnFirstRemoval> const reactor = new NeighborTest::OnFirstRemoval(
      waitingOn(m).ptr(), [&] { shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0); });
  m.handleMaybeDoProcessArpRetryList();
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 0u);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 2u);
  EXPECT_EQ(waitingOn(m)->arpEntries(), 2u);
  EXPECT_EQ(arps(dir_), 0u);
}

// Moved to another shared entity, a Manager takes its waiting entries into the room the new one
// offers, then resyncs; it carries no counts, and the new entity's waiting count, which never
// counted those entries, stays at 0 rather than wrapping, then and at the Manager's end.
TEST_F(NeighborRetryTest, MoveToAnotherSharedEntity) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(0);
  shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(0);
  Manager& m = mirror();
  report(m, 0, 3);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 3u);
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const other = KernelNetworkInfo::arpNeighborSharedDataFactory();
  other->maxArpEntriesInNeighborDirByDeviceNameIs(2);
  m.arpNeighborSharedDataIs(other);
  EXPECT_EQ(arps(dir_), 2u);
  EXPECT_EQ(other->neighborDirNumArpEntry(), 2u);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(other->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(traced(0, "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= count"), 2u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 3u);
  EXPECT_EQ(m.resyncAttempts(), 1u);
  m.arpNeighborSharedDataIs(other);  // the same: nothing
  EXPECT_EQ(m.resyncAttempts(), 1u);
  // The old entity tells it nothing any more.
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(9);
  EXPECT_EQ(m.resyncAttempts(), 1u);
  // Its end gives back what the new entity never counted: traced, and 0 rather than a wrap or a stop.
  traces_->clear();
  mgr_ = nullptr;
  EXPECT_EQ(other->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(other->neighborDirNumArpEntry(), 0u);
  EXPECT_EQ(traced(0, "arpNeighborSharedData()->neighborDirNumArpRetryEntry() >= neighborDirNumArpRetryEntry()"), 1u);
  EXPECT_EQ(traced(0, "arpNeighborSharedData()->neighborDirNumArpEntry() >= numArpEntries"), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 3u);  // the old entity is no longer this Manager's
}

// The Manager being destroyed gives its counts back before it wakes the others, and takes no
// waiting entry of its own into the room it freed: the others get it, and the shared waiting
// count stays the sum of theirs.
TEST_F(NeighborRetryTest, TeardownTakesNoPlaceItGivesBack) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(1);
  Manager& a = mirror();
  Kel::Ptr<Arp::NeighborDir> const dirB = Arp::neighborDirFactory("b");
  Manager::Ptr const b = another(dirB);
  report(a, 0, 2);
  report(*b, 1, 1);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 2u);
  mgr_ = nullptr;
  EXPECT_EQ(arps(dir_), 1u);  // the entry it stored stays, its waiting one went with it
  EXPECT_EQ(arps(dirB), 1u);
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(b->neighborDirNumArpRetryEntry(), 0u);
}

}  // namespace
