/*
 * Exercises the entities that hold ARP state: a directory of VRFs, in it directories of
 * interfaces, and in those the ARP and IPv6 neighbor entries. Recorder reactors turn notifications
 * into lines of a log, which the tests compare with exact expectations, in places along with
 * change and read counts. Handlers run inside the call that makes the change, so the log is
 * complete when that call returns. Reactors are told in the order they were registered, and
 * several tests depend on it.
 */
#include "ArpTestSupport.h"

#include <Orvan/NeighborDir.h>

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

using namespace ArpTest;

namespace {

using Log = std::vector<std::string>;

// Writes "<handler> <key> in|out" to a shared log: out means the collection no longer holds
// the key while the handler runs.
struct DirRecorder : Arp::NeighborDir::NotifieeConst {
  // The default counted hold keeps the directory alive as long as the recorder exists. A test that
  // drops a directory passes a weak hold instead.
  DirRecorder(Arp::NeighborDir const* d, Log* log, Kel::Hold h = Kel::Hold::counted)
      : NotifieeConst(d, h), log_(log) {}
  // Additions and removals arrive through this one handler with just the name, so it has to look
  // the name up to tell them apart.
  void onArpIntfStatus(Kel::Name const& n) override {
    log_->push_back("intf " + n + (notifier()->arpIntfStatus(n) ? " in" : " out"));
  }
  Log* log_;
};

// One recorder watches both collections of an interface, and the prefix keeps their lines apart.
// Its lookups go to the interface and leave the directory's read count alone.
struct IntfRecorder : Arp::ArpIntfStatus::NotifieeConst {
  IntfRecorder(Arp::ArpIntfStatus const* s, Log* log) : NotifieeConst(s), log_(log) {}
  void onArpEntry(Orvan::IpAddr a) override {
    log_->push_back("arp " + a.stringValue() + (notifier()->arpEntryHas(a) ? " in" : " out"));
  }
  void onIp6NeighborEntry(Orvan::Ip6Addr const& a) override {
    log_->push_back("ip6 " + a.stringValue() + (notifier()->ip6NeighborEntryHas(a) ? " in" : " out"));
  }
  Log* log_;
};

struct VrfRecorder : Arp::ArpVrfStatusDir::NotifieeConst {
  VrfRecorder(Arp::ArpVrfStatusDir const* d, Log* log, Kel::Hold h) : NotifieeConst(d, h), log_(log) {}
  void onVrfStatus(Kel::Name const& n) override {
    log_->push_back("vrf " + n + (notifier()->vrfStatus(n) ? " in" : " out"));
  }
  Log* log_;
};

// The static mark is left out when the flag is false, so the default value that a delete of an
// absent entry returns reads as two zero addresses.
std::string text(Arp::ArpEntryStatus const& v) {
  std::ostringstream os;
  os << v.ipAddr() << " " << v.ethAddr() << (v.isStatic() ? " static" : "");
  return os.str();
}
std::string text(Arp::NeighborEntryStatus const& v) {
  std::ostringstream os;
  os << v.ip6Addr() << " " << v.ethAddr() << (v.isStatic() ? " static" : "");
  return os.str();
}

class NeighborDirTest : public KelTest::PlatformTest {
 protected:
  // Recorders are released before the entities they watch, and both before the base class
  // finishes, so the fixture holds nothing at that point.
  void TearDown() override {
    dirSeen_ = nullptr;
    intfSeen_ = nullptr;
    eth0_ = nullptr;
    dir_ = nullptr;
    KelTest::PlatformTest::TearDown();
  }

  // Members are initialized in declaration order, and dirSeen_ needs dir_ already built. log_
  // comes first and is therefore destroyed last, after the reactors that write to it.
  Log log_;
  Kel::Ptr<Arp::NeighborDir> dir_ = Arp::neighborDirFactory("default");
  Kel::Ptr<DirRecorder> dirSeen_ = new DirRecorder(dir_.ptr(), &log_);
  Kel::Ptr<Arp::ArpIntfStatus> eth0_;
  Kel::Ptr<IntfRecorder> intfSeen_;
};

// One step of the script: what it does and returns, what it tells, and how the counts of
// the directory and of eth0 move.
struct Step {
  char const* name;
  std::function<std::string()> act;
  std::string result;
  Log told;
  U64 dirChanges;
  U64 dirReads;
  U64 intfChanges;
};

// The steps build on each other: what one leaves behind is the start of the next, so they cannot
// be reordered or run alone.
TEST_F(NeighborDirTest, ScriptedChangesNotifyAndCountAsTheirKindRequires) {
  Orvan::IpAddr const a1 = ip("10.0.0.1");
  Orvan::Ip6Addr const n1 = ip6("2001:db8::1");
  // Without an interface the count is taken as 0. A new interface also starts at 0, so the create
  // step shows no movement.
  auto status = [&] { return eth0_ ? eth0_->version() : 0; };
  auto watchEth0 = [&](Kel::Ptr<Arp::ArpIntfStatus> s) {
    eth0_ = s;
    intfSeen_ = new IntfRecorder(s.ptr(), &log_);
    return "eth0";
  };
  std::vector<Step> const steps = {
      {"create", [&] { return watchEth0(dir_->arpIntfStatusIs("eth0")); }, "eth0", {"intf eth0 in"}, 1, 1, 0},
      {"find existing: counted, silent",
       [&] { return dir_->arpIntfStatusIs("eth0") == eth0_ ? "same" : "other"; }, "same", {}, 1, 0, 0},
      {"read present", [&] { return dir_->arpIntfStatus("eth0") == eth0_ ? "same" : "other"; }, "same", {}, 0, 1, 0},
      {"read absent", [&] { return dir_->arpIntfStatus("eth9") ? "found" : "null"; }, "null", {}, 0, 1, 0},
      {"add",
       [&] {
         eth0_->arpEntryIs({a1, mac("02:00:00:00:00:01"), false});
         return text(eth0_->arpEntry(a1));
       },
       "10.0.0.1 02:00:00:00:00:01", {"arp 10.0.0.1 in"}, 0, 0, 1},
      {"same value again: nothing",
       [&] {
         // Writing an equal entry neither notifies nor counts, so a caller may repeat a write
         // without waking reactors.
         eth0_->arpEntryIs({a1, mac("02:00:00:00:00:01"), false});
         return "";
       },
       "", {}, 0, 0, 0},
      {"other MAC: replaced",
       [&] {
         // Only the MAC differs, which operator< on ArpEntryStatus ignores. The change is noticed
         // all the same, so it must not be detected through the ordering. A replacement is told
         // with the same event as an addition.
         eth0_->arpEntryIs({a1, mac("02:00:00:00:00:02"), false});
         return text(eth0_->arpEntry(a1));
       },
       "10.0.0.1 02:00:00:00:00:02", {"arp 10.0.0.1 in"}, 0, 0, 1},
      {"isStatic: replaced",
       [&] {
         eth0_->arpEntryIs({a1, mac("02:00:00:00:00:02"), true});
         return text(eth0_->arpEntry(a1));
       },
       "10.0.0.1 02:00:00:00:00:02 static", {"arp 10.0.0.1 in"}, 0, 0, 1},
      {"delete absent address: zero value",
       [&] { return text(eth0_->arpEntryDel(ip("10.0.0.9"))); }, "0.0.0.0 00:00:00:00:00:00", {}, 0, 0, 0},
      {"delete", [&] { return text(eth0_->arpEntryDel(a1)); }, "10.0.0.1 02:00:00:00:00:02 static",
       {"arp 10.0.0.1 out"}, 0, 0, 1},
      {"the empty interface stays",
       [&] { return std::to_string(eth0_->arpEntries()) + " in " + std::to_string(dir_->arpIntfStatuses()); },
       "0 in 1", {}, 0, 0, 0},
      {"add IPv6",
       [&] {
         eth0_->ip6NeighborEntryIs({n1, mac("02:00:00:00:00:03"), false});
         eth0_->ip6NeighborEntryIs({n1, mac("02:00:00:00:00:03"), false});
         return text(eth0_->ip6NeighborEntry(n1));
       },
       "2001:db8::1 02:00:00:00:00:03", {"ip6 2001:db8::1 in"}, 0, 0, 1},
      {"delete absent IPv6: zero value", [&] { return text(eth0_->ip6NeighborEntryDel(ip6("::9"))); },
       ":: 00:00:00:00:00:00", {}, 0, 0, 0},
      {"delete absent interface: null, uncounted", [&] { return dir_->arpIntfStatusDel("eth9") ? "found" : "null"; },
       "null", {}, 0, 0, 0},
      {"delete interface: parent cleared, contents kept",
       [&] {
         // gone and eth0_ point to one object, which they keep alive with its neighbor entry after
         // the directory lets go. The one read counted here is the recorder's lookup that finds
         // the name absent.
         Kel::Ptr<Arp::ArpIntfStatus> gone = dir_->arpIntfStatusDel("eth0");
         return std::string(gone == eth0_ ? "same" : "other") + (gone->parent() ? " parented " : " orphan ") +
                std::to_string(gone->ip6NeighborEntries());
       },
       "same orphan 1", {"intf eth0 out"}, 1, 1, 0},
      {"delete IPv6 from the removed member",
       [&] { return text(eth0_->ip6NeighborEntryDel(n1)); }, "2001:db8::1 02:00:00:00:00:03",
       {"ip6 2001:db8::1 out"}, 0, 0, 1},
  };

  for (Step const& s : steps) {
    SCOPED_TRACE(s.name);
    log_.clear();
    // The counts are taken before act() and compared after it. The log was cleared as well, so
    // each step states its own effect and not a running total.
    U64 const changes = dir_->version(), reads = dir_->readCount(), intf = status();
    EXPECT_EQ(s.act(), s.result);
    EXPECT_EQ(log_, s.told);
    EXPECT_EQ(dir_->version() - changes, s.dirChanges);
    // The recorder's own lookup of the key is a keyed read as well.
    EXPECT_EQ(dir_->readCount() - reads, s.dirReads);
    EXPECT_EQ(status() - intf, s.intfChanges);
  }
}

TEST_F(NeighborDirTest, MembersAreNamedAfterTheirKeyUnderTheirDirectory) {
  EXPECT_EQ(dir_->name(), "default");
  EXPECT_EQ(dir_->parent(), nullptr);
  Kel::Ptr<Arp::ArpIntfStatus> s = dir_->arpIntfStatusIs("Ethernet3/1");
  EXPECT_EQ(s->name(), "Ethernet3/1");
  EXPECT_EQ(s->parent(), dir_.ptr());
  EXPECT_EQ(s->parentAttrId(), Arp::NeighborDir::arpIntfStatusId);
  EXPECT_EQ(s->path(), "default/Ethernet3/1");
  EXPECT_EQ(dir_->arpIntfStatus("ethernet3/1"), nullptr) << "names are exact byte strings";

  struct Expect {
    char const* type;
    std::vector<std::pair<char const*, Kel::AttributeId>> attrs;
    Kel::TypeInfo const& info;
  };
  // The third row's directory is a temporary that is gone once the table is built. info stays
  // usable because it refers to the registered type object.
  Expect const types[] = {
      {"Arp::ArpIntfStatus", {{"arpEntry", 258}, {"ip6NeighborEntry", 259}}, s->fwkType()},
      {"Arp::NeighborDir", {{"arpIntfStatus", 258}}, dir_->fwkType()},
      {"Arp::ArpVrfStatusDir", {{"vrfStatus", 258}}, Arp::arpVrfStatusDirFactory("v")->fwkType()},
  };
  for (Expect const& e : types) {
    SCOPED_TRACE(e.type);
    EXPECT_STREQ(e.info.name(), e.type);
    EXPECT_EQ(Kel::TypeInfo::lookup(e.type), &e.info);
    EXPECT_EQ(e.info.base(), &Kel::Entity::typeInfo());
    ASSERT_EQ(e.info.attrs().size(), e.attrs.size());
    for (size_t i = 0; i < e.attrs.size(); ++i) {
      EXPECT_STREQ(e.info.attrs()[i].name, e.attrs[i].first);
      EXPECT_EQ(e.info.attrs()[i].id, e.attrs[i].second);
    }
  }
}

TEST_F(NeighborDirTest, DeleteAllTellsEachMemberAndEachEntry) {
  Kel::Ptr<Arp::ArpIntfStatus> s = dir_->arpIntfStatusIs("eth0");
  dir_->arpIntfStatusIs("eth1");
  Kel::Ptr<IntfRecorder> seen = new IntfRecorder(s.ptr(), &log_);
  s->arpEntryIs({ip("10.0.0.1"), mac("02:00:00:00:00:01"), false});
  s->arpEntryIs({ip("10.0.0.2"), mac("02:00:00:00:00:02"), false});
  s->ip6NeighborEntryIs({ip6("fe80::1"), mac("02:00:00:00:00:01"), true});
  log_.clear();
  // The expected log has one line per removed item in insertion order, and each item is already
  // absent when its handler runs.
  s->arpEntryDelAll();
  s->ip6NeighborEntryDelAll();
  dir_->arpIntfStatusDelAll();
  EXPECT_EQ(log_, (Log{"arp 10.0.0.1 out", "arp 10.0.0.2 out", "ip6 fe80::1 out", "intf eth0 out", "intf eth1 out"}));
  EXPECT_EQ(dir_->arpIntfStatuses(), 0u);
  EXPECT_EQ(s->arpEntries() + s->ip6NeighborEntries(), 0u);
}

TEST_F(NeighborDirTest, ADirectoryDroppedUnderAWeakReactorTellsEachMemberThenLetsGo) {
  KelTest::LiveObjects live;
  Log log;
  Kel::Ptr<Arp::NeighborDir> dir = Arp::neighborDirFactory("retry");
  // Weak: a counted hold would keep the directory alive.
  Kel::Ptr<DirRecorder> seen = new DirRecorder(dir.ptr(), &log, Kel::Hold::weak);
  Kel::Ptr<Arp::ArpIntfStatus> kept = dir->arpIntfStatusIs("eth0");
  kept->arpEntryIs({ip("10.0.0.1"), mac("02:00:00:00:00:01"), false});
  dir->arpIntfStatusIs("eth1")->arpEntryIs({ip("10.0.0.2"), mac("02:00:00:00:00:02"), false});
  log.clear();
  // This releases the last counted reference, so the directory goes away within the statement and
  // reports its members on the way. The recorder's lookup already finds them absent, hence out for
  // both.
  dir = nullptr;
  EXPECT_EQ(log, (Log{"intf eth0 out", "intf eth1 out"}));
  EXPECT_EQ(seen->notifier(), nullptr);
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(kept->arpEntries(), 1u) << "a member held elsewhere keeps its entries";

  // The same for the VRF directory and its NeighborDir members.
  Kel::Ptr<Arp::ArpVrfStatusDir> vrfs = Arp::arpVrfStatusDirFactory("vrfs");
  Kel::Ptr<VrfRecorder> vrfSeen = new VrfRecorder(vrfs.ptr(), &log, Kel::Hold::weak);
  vrfs->vrfStatusIs("red")->arpIntfStatusIs("eth0");
  vrfs->vrfStatusIs("blue");
  log.clear();
  vrfs = nullptr;
  EXPECT_EQ(log, (Log{"vrf red out", "vrf blue out"}));
  EXPECT_EQ(vrfSeen->notifier(), nullptr);
}

TEST_F(NeighborDirTest, VrfDirectoryHoldsNeighborDirsNamedByVrf) {
  Kel::Ptr<Arp::ArpVrfStatusDir> vrfs = Arp::arpVrfStatusDirFactory("arpVrfStatus");
  Kel::Ptr<VrfRecorder> seen = new VrfRecorder(vrfs.ptr(), &log_, Kel::Hold::counted);
  Kel::Ptr<Arp::NeighborDir> red = vrfs->vrfStatusIs("red");
  EXPECT_EQ(red->name(), "red");
  EXPECT_EQ(red->parent(), vrfs.ptr());
  EXPECT_EQ(red->parentAttrId(), Arp::ArpVrfStatusDir::vrfStatusId);
  EXPECT_EQ(vrfs->vrfStatusIs("red"), red);
  red->arpIntfStatusIs("eth0");
  EXPECT_EQ(red->arpIntfStatus("eth0")->path(), "arpVrfStatus/red/eth0");
  EXPECT_EQ(vrfs->vrfStatus("Red"), nullptr);
  EXPECT_EQ(vrfs->vrfStatusDel("blue"), nullptr);
  EXPECT_EQ(vrfs->vrfStatusDel(vrfs->vrfStatusIter()), red);
  EXPECT_EQ(red->parent(), nullptr);
  EXPECT_EQ(red->arpIntfStatuses(), 1u);
  EXPECT_EQ(vrfs->vrfStatusDel(vrfs->vrfStatusIter()), nullptr) << "an iterator on nothing";
  // The repeated vrfStatusIs, the delete of blue and the delete through an iterator on nothing
  // leave no line here: only real additions and removals are told.
  EXPECT_EQ(log_, (Log{"vrf red in", "vrf red out"}));
  EXPECT_EQ(vrfs->vrfStatuses(), 0u);
}

TEST_F(NeighborDirTest, AThrowingReactorGetsItsExceptionAndOthersStillHear) {
  eth0_ = dir_->arpIntfStatusIs("eth0");
  // Throwers on both entities, each reporting its failures; the recorders after them must
  // still hear everything.
  struct IntfThrower : Arp::ArpIntfStatus::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    void onArpEntry(Orvan::IpAddr) override { throw Kel::RangeException("arp"); }
    void onIp6NeighborEntry(Orvan::Ip6Addr const&) override { throw std::runtime_error("ip6"); }
    // The failure goes back to the reactor that threw, with the id of the attribute being told:
    // 258 for arpEntry and 259 for ip6NeighborEntry.
    void onNotificationException(Kel::AttributeId id) override { failed.push_back(id); }
    std::vector<Kel::AttributeId> failed;
  };
  struct DirThrower : Arp::NeighborDir::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    void onArpIntfStatus(Kel::Name const&) override { throw Kel::RangeException("intf"); }
    void onNotificationException(Kel::AttributeId id) override { failed.push_back(id); }
    std::vector<Kel::AttributeId> failed;
  };
  Kel::Ptr<IntfThrower> intfThrower = new IntfThrower(eth0_.ptr());
  Kel::Ptr<DirThrower> dirThrower = new DirThrower(dir_.ptr());
  // Registered after the throwers: they run first.
  Kel::Ptr<DirRecorder> dirAfter = new DirRecorder(dir_.ptr(), &log_);
  intfSeen_ = new IntfRecorder(eth0_.ptr(), &log_);
  // The fixture's recorder was registered before the thrower and would log each directory event a
  // second time, so dirAfter takes its place.
  dirSeen_ = nullptr;
  log_.clear();

  eth0_->arpEntryIs({ip("10.0.0.1"), mac("02:00:00:00:00:01"), false});
  eth0_->ip6NeighborEntryIs({ip6("fe80::1"), mac("02:00:00:00:00:01"), false});
  dir_->arpIntfStatusIs("eth1");
  EXPECT_EQ(intfThrower->failed, (std::vector<Kel::AttributeId>{258, 259}));
  EXPECT_EQ(dirThrower->failed, (std::vector<Kel::AttributeId>{258}));
  EXPECT_EQ(log_, (Log{"arp 10.0.0.1 in", "ip6 fe80::1 in", "intf eth1 in"}));
  EXPECT_TRUE(eth0_->arpEntryHas(ip("10.0.0.1")) && eth0_->ip6NeighborEntryHas(ip6("fe80::1")));
  EXPECT_NE(dir_->arpIntfStatus("eth1"), nullptr);
}

// Writes into the directory it watches: every new interface "x" gets a twin "x.twin", and
// every ARP entry added to an interface is copied to its twin.
struct Twinner : Arp::NeighborDir::Notifiee {
  Twinner(Arp::NeighborDir* d, Log* log) : Notifiee(d), log_(log) {}
  void onArpIntfStatus(Kel::Name const& n) override {
    log_->push_back("twinner " + n);
    // The suffix test ends the recursion: creating eth0.twin calls this handler again, and that
    // name already ends in .twin. The length is checked first because n.size() - 5 would wrap
    // around for a shorter name.
    if (n.size() < 5 || n.substr(n.size() - 5) != ".twin") notifier()->arpIntfStatusIs(n + ".twin");
  }
  Log* log_;
};

TEST_F(NeighborDirTest, AHandlerMayWriteTheDirectoryItWatches) {
  Kel::Ptr<Twinner> twinner = new Twinner(dir_.ptr(), &log_);
  dir_->arpIntfStatusIs("eth0");
  // The nested creation is told to both reactors inside the outer pass, which then goes on
  // to the twinner.
  EXPECT_EQ(log_, (Log{"intf eth0 in", "twinner eth0", "intf eth0.twin in", "twinner eth0.twin"}));
  EXPECT_EQ(dir_->arpIntfStatuses(), 2u);

  // A handler that deletes what was just added: the writer's call completes and the entry
  // is gone; the later reactor of the outer pass already finds it absent.
  struct Undo : Arp::ArpIntfStatus::Notifiee {
    using Notifiee::Notifiee;
    void onArpEntry(Orvan::IpAddr a) override {
      // The delete calls this handler again for the same address; the entry is then absent and the
      // recursion stops.
      if (notifier()->arpEntryHas(a)) notifier()->arpEntryDel(a);
    }
  };
  Kel::Ptr<Arp::ArpIntfStatus> s = dir_->arpIntfStatus("eth0");
  Kel::Ptr<Undo> undo = new Undo(s.ptr());
  Kel::Ptr<IntfRecorder> seen = new IntfRecorder(s.ptr(), &log_);
  log_.clear();
  s->arpEntryIs({ip("10.0.0.1"), mac("02:00:00:00:00:01"), false});
  // undo was registered first and deletes the entry before the recorder's turn. The first line
  // comes from the nested pass for that delete, the second from the outer pass for the add.
  EXPECT_EQ(log_, (Log{"arp 10.0.0.1 out", "arp 10.0.0.1 out"}));
  EXPECT_EQ(s->arpEntries(), 0u);
  EXPECT_EQ(s->version(), 2u);
}

// The retry drain of the kernel mirror: the first status, its first entry, delete it by key,
// add it again. What is taken and added again goes last, so the drain visits every entry in
// turn.
TEST_F(NeighborDirTest, TheDrainTakesEntriesInTurnAndReaddedOnesGoLast) {
  Kel::Ptr<Arp::NeighborDir> retry = Arp::neighborDirFactory("arpRetryNd");
  for (char const* dev : {"eth0", "eth1"}) {
    for (int i = 1; i <= 3; ++i) {
      std::string const a = std::string("10.0.") + (dev[3] == '0' ? "0." : "1.") + std::to_string(i);
      retry->arpIntfStatusIs(dev)->arpEntryIs({ip(a.c_str()), mac("02:00:00:00:00:01"), false});
    }
  }
  std::vector<std::string> taken;
  for (int step = 0; step < 8; ++step) {
    auto status = retry->arpIntfStatusIter();
    ASSERT_TRUE(status.valid());
    Kel::Name const dev = status.key();
    Arp::ArpEntryStatus const e = status.value()->arpEntryIter().value();
    status.value()->arpEntryDel(e.ipAddr());
    // The mirror keeps no empty status in a retry directory.
    if (status.value()->arpEntries() == 0) retry->arpIntfStatusDel(dev);
    taken.push_back(dev + " " + e.ipAddr().stringValue());
    // Even steps put the entry back at the end. On eth0 the order goes 1 2 3, then 2 3 1, 3 1, 1 3
    // and 3; step 4 takes that last one, removes eth0 and creates it anew behind eth1.
    if (step % 2 == 0) retry->arpIntfStatusIs(dev)->arpEntryIs(e);
  }
  // eth0 keeps its place while it has entries; once emptied and made again it follows eth1.
  EXPECT_EQ(taken, (std::vector<std::string>{"eth0 10.0.0.1", "eth0 10.0.0.2", "eth0 10.0.0.3", "eth0 10.0.0.1",
                                             "eth0 10.0.0.3", "eth1 10.0.1.1", "eth1 10.0.1.2", "eth1 10.0.1.3"}));
  EXPECT_EQ(retry->arpIntfStatuses(), 2u);
  auto first = retry->arpIntfStatusIter();
  EXPECT_EQ(first.key(), "eth1");
  EXPECT_EQ(first.value()->arpEntryIter().value().ipAddr(), ip("10.0.1.2"));
  ++first;
  EXPECT_EQ(first.key(), "eth0");
  EXPECT_EQ(first.value()->arpEntries(), 1u);
}

TEST_F(NeighborDirTest, IteratorsWalkOnWhileTheirMemberIsDeleted) {
  eth0_ = dir_->arpIntfStatusIs("eth0");
  for (int i = 1; i <= 4; ++i) {
    std::string const a = "10.0.0." + std::to_string(i);
    eth0_->arpEntryIs({ip(a.c_str()), mac("02:00:00:00:00:01"), false});
  }
  std::vector<std::string> seen;
  for (auto it = eth0_->arpEntryIter(); it.valid(); ++it) {
    seen.push_back(it.key().stringValue());
    // Deleting through the iterator leaves it usable: its key can still be read on the next line,
    // and ++ goes on to the following entry.
    eth0_->arpEntryDel(it);
    if (it.key() == ip("10.0.0.2")) eth0_->arpEntryDel(ip("10.0.0.3"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.4"}));
  EXPECT_EQ(eth0_->arpEntries(), 0u);
  // An iterator on an empty collection, and below it a default-constructed one, act like an absent
  // key: the result is a zero entry or null.
  EXPECT_EQ(text(eth0_->arpEntryDel(eth0_->arpEntryIter())), "0.0.0.0 00:00:00:00:00:00");
  EXPECT_EQ(dir_->arpIntfStatusDel(Arp::NeighborDir::ArpIntfStatusColl::Iterator()), nullptr);
}

}  // namespace
