// Neighbour messages into the mirror's directory, crafted: what each state, family and
// attribute makes of an entry, hostile lengths, unknown interfaces, the shadow copies of a
// resync, the ring records, and the paths without shared data or after a move to another.
#include "NeighborTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using NeighborTest::arpMsg;
using NeighborTest::Manager;
using NeighborTest::attr;
using NeighborTest::handle;
using NeighborTest::ip;
using NeighborTest::ip6;
using NeighborTest::ip6Msg;
using NeighborTest::mac;
using NeighborTest::Neigh;
using NeighborTest::wire;

char const addr4[] = "10.0.0.5";
char const addr6[] = "2001:db8::5";
char const hw[] = "02:00:00:00:00:05";

// The test's entry, of either family, in a state; and a message moved to another index.
Neigh v4(U16 state, U16 type = RTM_NEWNEIGH) { return arpMsg(addr4, hw, state, type); }
Neigh v6(U16 state, U16 type = RTM_NEWNEIGH) { return ip6Msg(addr6, hw, state, type); }
Neigh onIndex(Neigh n, S32 index) {
  n.ifIndex = index;
  return n;
}

class NeighborMessageTest : public NeighborTest::NeighborFixture {
 protected:
  // A Manager on a fresh directory and fresh shared data.
  Manager& fresh() {
    mgr_ = nullptr;
    dir_ = Arp::neighborDirFactory("neighbours");
    shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(100);
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(100);
    return mirror();
  }
  Kel::Ptr<Arp::ArpIntfStatus> eth7() const { return dir_->arpIntfStatus("eth7"); }
};

// One message on a Manager holding nothing, or holding the message's entry already.
TEST_F(NeighborMessageTest, EachMessageAsItsStateFamilyAndAttributesSay) {
  auto withAttrs = [](Neigh n, std::string attrs) {
    n.attrs = std::move(attrs);
    return n;
  };
  auto ofFamily = [](Neigh n, U8 family) {
    n.family = family;
    return n;
  };
  std::string const dst4 = attr(NDA_DST, wire(ip(addr4)));
  std::string const dst6 = attr(NDA_DST, wire(ip6(addr6)));
  std::string const lladdr = attr(NDA_LLADDR, wire(mac(hw)));
  Neigh shortMsg = v4(NUD_REACHABLE);
  shortMsg.len = 24;
  struct Case {
    char const* name;
    Neigh msg;
    bool before;  // the entry is stored before the message
    bool after;
    bool isStatic;
    char const* mac;
    int level;
    char const* line;
  };
  Case const cases[] = {
      {"reachable", v4(NUD_REACHABLE), false, true, false, hw, 4, " adding arpEntry# 1"},
      {"stale", v4(NUD_STALE), false, true, false, hw, 4, " adding arpEntry# 1"},
      {"delay", v4(NUD_DELAY), false, true, false, hw, 4, " adding arpEntry# 1"},
      {"probe", v4(NUD_PROBE), false, true, false, hw, 4, " adding arpEntry# 1"},
      {"permanent", v4(NUD_PERMANENT), false, true, true, hw, 4, " adding arpEntry# 1"},
      {"noarp and permanent", v4(NUD_NOARP | NUD_PERMANENT), false, true, true, hw, 4, " adding arpEntry# 1"},
      {"permanent over a stored one", v4(NUD_PERMANENT), true, true, true, hw, 4, " updating arpEntry# 1"},
      {"noarp alone", v4(NUD_NOARP), false, false, false, hw, 7, "entry for 10.0.0.5/02:00:00:00:00:05 is in NOARP state"},
      {"failed", v4(NUD_FAILED), true, false, false, hw, 5, "got a message for 10.0.0.5 entry is in FAILED state"},
      {"incomplete", v4(NUD_INCOMPLETE), true, false, false, hw, 5,
       "got a message for 10.0.0.5 entry is in INCOMPLETE state"},
      {"none", v4(0), true, true, false, "00:00:00:00:00:00", 1,
       "don't know what to do with RTM_NEWNEIGH message for state 0"},
      {"above permanent", v4(0x100), false, false, false, hw, 1,
       "don't know what to do with RTM_NEWNEIGH message for state 256"},
      {"deleted", v4(NUD_REACHABLE, RTM_DELNEIGH), true, false, false, hw, 5, "got a delete message for 10.0.0.5"},
      {"bridge entry", ofFamily(v4(NUD_REACHABLE), AF_BRIDGE), false, false, false, hw, 8,
       "Skipping Neighbor message of family: 7"},
      {"other family", ofFamily(v4(NUD_REACHABLE), 3), false, false, false, hw, 8,
       "Skipping Neighbor message of family: 3"},
      {"no lladdr", withAttrs(v4(NUD_REACHABLE), dst4), false, true, false, "00:00:00:00:00:00", 4,
       " adding arpEntry# 1"},
      {"short lladdr", withAttrs(v4(NUD_REACHABLE), lladdr + dst4 + attr(NDA_LLADDR, "\x02\0\0\x01")), false, true,
       false, "00:00:00:00:00:00", 4, " adding arpEntry# 1"},
      {"no dst", withAttrs(v4(NUD_REACHABLE), lladdr), false, false, false, hw, 1,
       "Ignoring a neighbor message without a whole NDA_DST"},
      {"short dst", withAttrs(v4(NUD_REACHABLE), lladdr + attr(NDA_DST, "\x0a\0\0")), false, false, false, hw, 1,
       "Ignoring a neighbor message without a whole NDA_DST"},
      {"short dst after a whole one", withAttrs(v4(NUD_REACHABLE), dst4 + lladdr + attr(NDA_DST, "\x0a")), false,
       false, false, hw, 1, "Ignoring a neighbor message without a whole NDA_DST"},
      {"under 28 bytes", shortMsg, false, false, false, hw, 1, "Ignoring a neighbor message of 24 bytes, shorter than its header"},
      {"unknown index", onIndex(v4(NUD_REACHABLE), 99), false, false, false, hw, 1,
       "got a reachable arp message for unknown interface 99"},
      {"deleted on an unknown index", onIndex(v4(0, RTM_DELNEIGH), 99), true, true, false, "00:00:00:00:00:00", 1,
       "got a remove arp message for unknown interface with ifindex 99"},
      {"unrecognized attribute", withAttrs(v4(NUD_REACHABLE), dst4 + attr(9, "xy") + lladdr), false, true, false, hw,
       1, "Unrecognized type"},
      {"ipv6 reachable", v6(NUD_REACHABLE), false, true, false, hw, 4, " adding arpEntry# 1"},
      {"ipv6 permanent", v6(NUD_PERMANENT), false, true, true, hw, 4, " adding arpEntry# 1"},
      {"ipv6 failed", v6(NUD_FAILED), true, false, false, hw, 5,
       "got a message for 2001:db8::5 entry is in FAILED state"},
      {"ipv6 noarp alone", v6(NUD_NOARP), false, false, false, hw, 7,
       "entry for 2001:db8::5/02:00:00:00:00:05 is in NOARP state for interface 7"},
      {"ipv6 none", v6(0), false, false, false, hw, 1,
       "don't know what to do with RTM_NEWNEIGH message for state 0 for interface 7"},
      {"ipv6 deleted", v6(NUD_REACHABLE, RTM_DELNEIGH), true, false, false, hw, 7,
       " removing arpEntry 2001:db8::5 from eth7"},
      {"ipv6 unknown index", onIndex(v6(NUD_STALE), 99), false, false, false, hw, 1,
       "got a reachable ipv6 neigh message for unknown interface 99"},
      {"ipv6 short dst", withAttrs(v6(NUD_REACHABLE), lladdr + attr(NDA_DST, wire(ip(addr4)))), false, false, false,
       hw, 1, "Ignoring a neighbor message without a whole NDA_DST"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Manager& m = fresh();
    bool const v6case = c.msg.family == AF_INET6;
    if (c.before) {
      if (v6case)
        m.doAddIp6NeighborEntry("eth7", Orvan::EthAddr(), ip6(addr6), false, false);
      else
        m.doAddNeighborEntry("eth7", Orvan::EthAddr(), ip(addr4), false, false);
      traces_->clear();
    }
    handle(m, c.msg);
    EXPECT_EQ(traced(c.level, c.line), 1u);
    Kel::Ptr<Arp::ArpIntfStatus> const s = eth7();
    bool const held = s && (v6case ? s->ip6NeighborEntryHas(ip6(addr6)) : s->arpEntryHas(ip(addr4)));
    ASSERT_EQ(held, c.after);
    EXPECT_EQ(shared_->neighborDirNumArpEntry() + shared_->neighborDirNumIp6NeighborEntry(), c.after ? 1u : 0u);
    EXPECT_EQ(m.neighborDirNumArpRetryEntry() + m.neighborDirNumIp6NeighborRetryEntry(), 0u);
    if (!held) continue;
    if (v6case)
      EXPECT_EQ(s->ip6NeighborEntry(ip6(addr6)), Arp::NeighborEntryStatus(ip6(addr6), mac(c.mac), c.isStatic));
    else
      EXPECT_EQ(s->arpEntry(ip(addr4)), Arp::ArpEntryStatus(ip(addr4), mac(c.mac), c.isStatic));
  }
  // A bridge entry is dropped before anything is said of its state; another family after.
  fresh();
  handle(*mgr_, ofFamily(v4(NUD_REACHABLE), AF_BRIDGE));
  handle(*mgr_, ofFamily(v4(NUD_REACHABLE), 3));
  EXPECT_EQ(traced(9, " state: "), 1u);
  EXPECT_EQ(flikker_->count(9), 1u);
}

// A line that the facility and the ring say alike is written by one call: the facility's line
// and the ring's record read the same, once each.
TEST_F(NeighborMessageTest, LinesSaidAlikeReadTheSameInFacilityAndRing) {
  Neigh unrecognized = v6(NUD_REACHABLE);
  unrecognized.attrs = attr(NDA_DST, wire(ip6(addr6))) + attr(9, "xy") + attr(NDA_LLADDR, wire(mac(hw)));
  struct Case {
    char const* name;
    Neigh msg;
    bool before;  // the entry is stored before the message
    std::vector<MirrorTest::SaidAlike> lines;
  };
  Case const cases[] = {
      {"reachable", v4(NUD_REACHABLE), false,
       {{9, " state:", {" state:  NUD_REACHABLE"}}, {4, " adding arpEntry# ", {" adding arpEntry# 1"}}}},
      {"permanent over a stored one", v4(NUD_PERMANENT), true, {{4, " updating ", {" updating arpEntry# 1"}}}},
      {"noarp alone", v4(NUD_NOARP), false,
       {{7, "entry for ", {"entry for 10.0.0.5/02:00:00:00:00:05 is in NOARP state"}}}},
      {"ipv6 noarp alone", v6(NUD_NOARP), false,
       {{7, "entry for ", {"entry for 2001:db8::5/02:00:00:00:00:05 is in NOARP state for interface 7"}}}},
      {"none", v4(0), false, {{1, "don't know ", {"don't know what to do with RTM_NEWNEIGH message for state 0"}}}},
      {"ipv6 none", v6(0), false,
       {{1, "don't know ", {"don't know what to do with RTM_NEWNEIGH message for state 0 for interface 7"}}}},
      {"deleted", v4(NUD_REACHABLE, RTM_DELNEIGH), true,
       {{5, "got a delete ", {"got a delete message for 10.0.0.5"}},
        {5, " removing arpEntry ", {" removing arpEntry 10.0.0.5 from eth7"}}}},
      {"ipv6 deleted", v6(NUD_REACHABLE, RTM_DELNEIGH), true,
       {{7, " removing arpEntry ", {" removing arpEntry 2001:db8::5 from eth7"}}}},
      {"unknown index", onIndex(v4(NUD_REACHABLE), 99), false,
       {{1, "got a reachable ", {"got a reachable arp message for unknown interface 99"}}}},
      {"ipv6 unknown index", onIndex(v6(NUD_STALE), 99), false,
       {{1, "got a reachable ", {"got a reachable ipv6 neigh message for unknown interface 99"}}}},
      {"deleted on an unknown index", onIndex(v4(0, RTM_DELNEIGH), 99), false,
       {{1, "got a remove ", {"got a remove arp message for unknown interface with ifindex 99"}}}},
      {"ipv6 unrecognized attribute", unrecognized, false, {{1, "Unrecognized ", {"Unrecognized type"}}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Manager& m = fresh();
    if (c.before) {
      if (c.msg.family == AF_INET6)
        m.doAddIp6NeighborEntry("eth7", Orvan::EthAddr(), ip6(addr6), false, false);
      else
        m.doAddNeighborEntry("eth7", Orvan::EthAddr(), ip(addr4), false, false);
    }
    traces_->clear();
    flikker_->clear();
    handle(m, c.msg);
    expectSaidAlike(c.lines);
  }
}

// The ring records of an add, an update, a failure and a deletion, and the handlers' blocks.
TEST_F(NeighborMessageTest, RingRecords) {
  Manager& m = fresh();
  handle(m, arpMsg(addr4, hw, NUD_REACHABLE));
  handle(m, arpMsg(addr4, hw, NUD_REACHABLE | NUD_PERMANENT));
  handle(m, arpMsg(addr4, hw, NUD_FAILED));
  handle(m, ip6Msg(addr6, hw, NUD_STALE));
  handle(m, ip6Msg(addr6, hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(flikker_->texts(9), (std::vector<Kel::String8>{" state:  NUD_REACHABLE", " state:  NUD_REACHABLE NUD_PERMANENT",
                                                           " state:  NUD_FAILED", " state:  NUD_STALE", " state: "}));
  EXPECT_EQ(flikker_->texts(4), (std::vector<Kel::String8>{
                                    "doAddNeighborEntry: ip 10.0.0.5 mac 02:00:00:00:00:05 arpEntry# 0 arpRetryEntry# 0",
                                    " adding arpEntry# 1",
                                    "handleIpNeighborMessage",
                                    "doAddNeighborEntry: ip 10.0.0.5 mac 02:00:00:00:00:05 arpEntry# 1 arpRetryEntry# 0",
                                    " updating arpEntry# 1",
                                    "handleIpNeighborMessage",
                                    "doRemoveIpNeighborEntry 10.0.0.5 02:00:00:00:00:05",
                                    "handleIpNeighborMessage",
                                    "doAddIp6NeighborEntry: ip 2001:db8::5 mac 02:00:00:00:00:05 arpEntry# 0 arpRetryEntry# 0",
                                    " adding arpEntry# 1",
                                    "doRemoveIp6NeighborEntry 2001:db8::5 02:00:00:00:00:05"}));
  EXPECT_EQ(flikker_->texts(5), (std::vector<Kel::String8>{"got a message for 10.0.0.5entry is in FAILED state",
                                                           " removing arpEntry 10.0.0.5 from eth7"}));
  EXPECT_EQ(flikker_->texts(6), (std::vector<Kel::String8>{"handleIp6NeighborMessage", "handleIp6NeighborMessage"}));
  EXPECT_EQ(flikker_->texts(7), (std::vector<Kel::String8>{" removing arpEntry 2001:db8::5 from eth7"}));
  // The block's one argument is the seconds the handler took.
  auto const blocks = flikker_->records(6);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].args.size(), 1u);
  EXPECT_EQ(blocks[0].args[0].type(), Flikker::Arg::Type::dbl);
  EXPECT_EQ(blocks[0].unit, "KernelNetworkInfo");
}

// Under the cap an entry is stored; at it, a new one waits and an update of a stored or a
// waiting one changes no count.
TEST_F(NeighborMessageTest, CapDecidesBetweenStoredAndWaiting) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(2);
  Manager& m = mirror();
  handle(m, arpMsg("10.0.0.1", hw));
  handle(m, arpMsg("10.0.0.2", hw));
  handle(m, arpMsg("10.0.0.3", hw));
  handle(m, arpMsg("10.0.0.3", "02:00:00:00:00:33", NUD_PERMANENT));
  handle(m, arpMsg("10.0.0.1", "02:00:00:00:00:11", NUD_PERMANENT));
  EXPECT_EQ(arps(dir_), 2u);
  EXPECT_EQ(dir_->arpIntfStatus("eth7")->arpEntry(ip("10.0.0.1")),
            Arp::ArpEntryStatus(ip("10.0.0.1"), mac("02:00:00:00:00:11"), true));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 2u);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(m.neighborDirByDeviceNamePending()->arpIntfStatus("eth7")->arpEntry(ip("10.0.0.3")),
            Arp::ArpEntryStatus(ip("10.0.0.3"), mac("02:00:00:00:00:33"), true));
  EXPECT_EQ(traced(4, " adding arpRetryEntry# 1"), 1u);
  EXPECT_EQ(traced(4, " updating arpRetryEntry# 1"), 1u);

  // Both caps at 0 (the entity's start): everything waits, the count stays 0.
  shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
  dir_ = Arp::neighborDirFactory("neighbours");
  Manager& z = mirror();
  handle(z, arpMsg("10.0.0.1", hw));
  handle(z, ip6Msg(addr6, hw));
  EXPECT_EQ(entries(dir_), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpEntry() + shared_->neighborDirNumIp6NeighborEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(shared_->neighborDirNumIp6NeighborRetryEntry(), 1u);
}

// While a resync runs, what the kernel reports is recorded in the shadow directory, stored,
// updated or waiting alike; what the retry processing stores again is not; a removal takes the
// address out of the shadow and leaves its device there.
TEST_F(NeighborMessageTest, ResyncShadowCopies) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(2);
  Manager& m = mirror();
  m.doAddNeighborEntry("eth7", mac(hw), ip("10.0.0.1"), false, false);  // stored before the resync
  m.resyncInProgressIs(true);
  m.neighborDirByDeviceNameDuringSyncIs(Arp::neighborDirFactory("syncNd"));
  Kel::Ptr<Arp::NeighborDir> const sync = m.neighborDirByDeviceNameDuringSync();
  handle(m, arpMsg("10.0.0.1", hw));  // updated
  handle(m, arpMsg("10.0.0.2", hw));  // stored
  handle(m, arpMsg("10.0.0.3", hw));  // waits
  m.doAddNeighborEntry("eth7", mac(hw), ip("10.0.0.4"), false, false);
  handle(m, ip6Msg(addr6, hw));
  EXPECT_EQ(arps(sync), 3u);
  EXPECT_EQ(ip6s(sync), 1u);
  EXPECT_FALSE(sync->arpIntfStatus("eth7")->arpEntryHas(ip("10.0.0.4")));
  EXPECT_EQ(traced(4, " added sync entry 10.0.0.3 from eth7"), 1u);
  EXPECT_EQ(flikker_->count(4, " added sync entry "), 4u);

  handle(m, arpMsg("10.0.0.2", hw, NUD_REACHABLE, RTM_DELNEIGH));
  handle(m, ip6Msg(addr6, hw, NUD_REACHABLE, RTM_DELNEIGH));
  EXPECT_EQ(arps(sync), 2u);
  EXPECT_EQ(ip6s(sync), 0u);
  EXPECT_NE(sync->arpIntfStatus("eth7"), nullptr);
  EXPECT_EQ(traced(5, " removed sync entry 10.0.0.2 from eth7"), 1u);
  EXPECT_EQ(traced(5, " removed sync entry "), 1u);  // the IPv6 removal says nothing
  // The stored place freed went to the waiting entry, which the shadow holds already.
  EXPECT_TRUE(dir_->arpIntfStatus("eth7")->arpEntryHas(ip("10.0.0.3")));
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);  // 10.0.0.4
  m.resyncInProgressIs(false);
  m.neighborDirByDeviceNameDuringSyncIs(nullptr);
}

// A removal of a stored entry frees its place: this Manager's first waiting entry takes it,
// then the others are woken while entries still wait. A removal of an entry that is not stored
// drops it from the retry list, frees nothing and wakes nobody. A device keeps its status when
// its last entry goes.
TEST_F(NeighborMessageTest, RemovalFreesAPlace) {
  shared_->maxArpEntriesInNeighborDirByDeviceNameIs(1);
  Manager& m = mirror();
  handle(m, arpMsg("10.0.0.1", hw));
  handle(m, arpMsg("10.0.0.2", hw));
  handle(m, arpMsg("10.0.0.3", hw));
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 2u);
  handle(m, arpMsg("10.0.0.1", hw, 0, RTM_DELNEIGH));
  Kel::Ptr<Arp::ArpIntfStatus> const s = dir_->arpIntfStatus("eth7");
  EXPECT_TRUE(s->arpEntryHas(ip("10.0.0.2")));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 1u);
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
  EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), 1u);  // 10.0.0.3 still waits
  handle(m, arpMsg("10.0.0.3", hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 0u);
  EXPECT_EQ(m.neighborDirByDeviceNamePending()->arpIntfStatuses(), 0u);
  EXPECT_EQ(traced(0, " empty collection for eth7"), 1u);
  EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), 1u);
  handle(m, arpMsg("10.0.0.2", hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(shared_->neighborDirNumArpEntry(), 0u);
  EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), 1u);  // none waits: no wake-up
  ASSERT_NE(dir_->arpIntfStatus("eth7"), nullptr);
  EXPECT_EQ(arps(dir_), 0u);
}

// Without shared data nothing is stored and nothing is counted; without a directory the add
// is counted; after a move to another shared entity, which never counted the entries stored
// before, removals leave its count at 0.
TEST_F(NeighborMessageTest, NoSharedDataNoDirectoryAndMovedAway) {
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const none;
  mgr_ = KernelNetworkInfo::managerFactory(nullptr, root_, dir_, none, NeighborTest::missingNs);
  mgr_->resyncHelperSm()->doCancelScheduledResync();
  intf(*root_, 7, "eth7");
  handle(*mgr_, arpMsg(addr4, hw));
  handle(*mgr_, ip6Msg(addr6, hw));
  EXPECT_EQ(entries(dir_), 0u);
  EXPECT_EQ(traced(1, " doAddNeighborEntry: !arpNeighborSharedData"), 1u);
  EXPECT_EQ(traced(1, " doAddIp6NeighborEntry: !arpNeighborSharedData"), 1u);
  dir_->arpIntfStatusIs("eth7")->arpEntryIs(Arp::ArpEntryStatus(ip(addr4), mac(hw), false));
  handle(*mgr_, arpMsg(addr4, hw, NUD_FAILED));
  EXPECT_EQ(arps(dir_), 0u);

  mgr_ = nullptr;
  root_ = KernelNetworkInfo::rootFactory("root");
  mgr_ = KernelNetworkInfo::managerFactory(nullptr, root_, nullptr, shared_, NeighborTest::missingNs);
  mgr_->resyncHelperSm()->doCancelScheduledResync();
  intf(*root_, 7, "eth7");
  handle(*mgr_, arpMsg(addr4, hw));
  handle(*mgr_, ip6Msg(addr6, hw));
  EXPECT_EQ(mgr_->countAddNeighNoNeighborDirByDeviceName(), 2u);
  EXPECT_EQ(traced(1, " doAddIp6NeighborEntry: !neighborDir 2"), 1u);
  EXPECT_EQ(flikker_->count(1, " doAddNeighborEntry: !neighborDir 1"), 1u);

  Manager& m = mirror();
  handle(m, arpMsg("10.0.0.1", hw));
  handle(m, arpMsg("10.0.0.2", hw));
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const before = shared_;
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> const other = KernelNetworkInfo::arpNeighborSharedDataFactory();
  m.arpNeighborSharedDataIs(other);  // caps 0: no resync
  EXPECT_EQ(m.arpNeighborSharedData(), other);
  EXPECT_EQ(m.resyncAttempts(), 0u);
  handle(m, arpMsg("10.0.0.1", hw, 0, RTM_DELNEIGH));
  handle(m, arpMsg("10.0.0.2", hw, 0, RTM_DELNEIGH));
  EXPECT_EQ(arps(dir_), 0u);
  EXPECT_EQ(other->neighborDirNumArpEntry(), 0u);
  EXPECT_EQ(traced(0, "arpNeighborSharedData()->neighborDirNumArpEntry()"), 2u);
  EXPECT_EQ(before->neighborDirNumArpEntry(), 2u);  // the old entity keeps what it counted

  // Dropped: the reactor goes, the removals count nowhere.
  EXPECT_EQ(m.arpNeighborSharedDataDel(), other);
  EXPECT_EQ(m.arpNeighborSharedData(), nullptr);
  other->maxArpEntriesInNeighborDirByDeviceNameIs(5);  // heard by nobody
  EXPECT_EQ(m.resyncAttempts(), 0u);
}

// A link that goes takes the neighbour status filed under its name, and its entries' share of
// the shared counts; its waiting entries stay and nobody is woken (the kernel removed each of
// them with a message of its own before). During a resync its shadow status goes too.
TEST_F(NeighborMessageTest, LinkDeletionTakesItsNeighbours) {
  for (bool resyncing : {false, true}) {
    SCOPED_TRACE(resyncing ? "during a resync" : "outside a resync");
    mgr_ = nullptr;
    dir_ = Arp::neighborDirFactory("neighbours");
    shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(3);
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(100);
    Manager& m = mirror();
    intf(*root_, 8, "eth8");
    for (char const* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) handle(m, arpMsg(a, hw));
    handle(m, ip6Msg("2001:db8::1", hw));
    handle(m, ip6Msg("2001:db8::2", hw));
    m.doAddIp6NeighborEntry("eth8", mac(hw), ip6("2001:db8::8"), false, false);
    std::unique_ptr<NeighborTest::HandResync> resync;
    if (resyncing) {
      resync = std::make_unique<NeighborTest::HandResync>(m);
      resync->confirm("eth7", ip("10.0.0.1"));
      resync->confirm("eth8", ip6("2001:db8::8"));
    }
    U32 const wakeUps = shared_->maybeDoProcessArpRetryList();
    flikker_->clear();
    m.handleDelLinkMessage(MirrorTest::Held(MirrorTest::delLink(7)).msg());
    EXPECT_EQ(eth7(), nullptr);
    EXPECT_EQ(shared_->neighborDirNumArpEntry(), 0u);
    EXPECT_EQ(shared_->neighborDirNumIp6NeighborEntry(), 1u);
    EXPECT_EQ(m.neighborDirNumArpRetryEntry(), 1u);
    EXPECT_EQ(shared_->neighborDirNumArpRetryEntry(), 1u);
    EXPECT_EQ(shared_->maybeDoProcessArpRetryList(), wakeUps);
    EXPECT_EQ(traced(0, "deleting arp intf status for ifIndex=7 ifName=eth7. arpEntrys()=3"), 1u);
    EXPECT_EQ(flikker_->count(0, "deleting arp intf status for ifIndex=7 ifName=eth7. arpEntrys()=3"), 1u);
    EXPECT_EQ(flikker_->count(0, " removed arpIntfStatus for ifName eth7"), resyncing ? 1u : 0u);
    if (resyncing) {
      EXPECT_EQ(resync->syncNd()->arpIntfStatus("eth7"), nullptr);
      EXPECT_NE(resync->syncNd()->arpIntfStatus("eth8"), nullptr);
      EXPECT_EQ(m.interfaceDuringSync(7), nullptr);
    }
    // A link the directory holds nothing for.
    m.handleDelLinkMessage(MirrorTest::Held(MirrorTest::delLink(8)).msg());
    EXPECT_EQ(dir_->arpIntfStatuses(), 0u);
    EXPECT_EQ(shared_->neighborDirNumIp6NeighborEntry(), 0u);
  }
}

}  // namespace
