// The ARP shim under the hostile reactor, a watcher of the directories it writes and of every
// directory and interface status that appears in them: at each kind of change the shim makes
// (a VRF's directory, an interface's status, an IPv4 or an IPv6 entry), from a row, a late VRF
// name, a name's removal or rows removed, the watcher drops the shim's last reference,
// switches it off, or takes its table away and drops that too.
#include "ArpTableTestSupport.h"

#include <KelTest/Hostile.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ArpTest;
using Arp::ArpShimSm;
using KelTest::HostileAction;
using KelTest::HostilePhase;
using Vrf::VrfIdMap::VrfEntry;

// The changes told, numbered apart: each directory type numbers its own from the same start.
constexpr Kel::AttributeId vrfStatus = 100, intfStatus = 101, arpEntry = 102, neighborEntry = 103;

class ArpShimReentryTest : public ArpTableFixture {
 protected:
  using H = KelTest::Hostile<ArpShimSm>;

  // Watches the VRF directory, and every directory and interface status it meets.
  class Reactor : public KelTest::HostileReactor<Arp::ArpVrfStatusDir::NotifieeConst> {
   public:
    Reactor(Arp::ArpVrfStatusDir const* vrfs, Arp::NeighborDir const* dflt, KelTest::HostileRun& run)
        : HostileReactor(vrfs, run) {
      watchDir(dflt);
      for (auto it = vrfs->vrfStatusIter(); it.valid(); ++it) watchDir(it.value().ptr());
    }
    void onVrfStatus(Kel::Name const& name) override {
      if (Kel::Ptr<Arp::NeighborDir> d = notifier()->vrfStatus(name)) watchDir(d.ptr());
      hit(vrfStatus);
    }

   private:
    struct Intf : Arp::ArpIntfStatus::NotifieeConst {
      Intf(Arp::ArpIntfStatus const* s, Reactor* r) : NotifieeConst(s), r_(r) {}
      void onArpEntry(Orvan::IpAddr) override { r_->hit(arpEntry); }
      void onIp6NeighborEntry(Orvan::Ip6Addr const&) override { r_->hit(neighborEntry); }
      Reactor* r_;
    };
    struct Dir : Arp::NeighborDir::NotifieeConst {
      Dir(Arp::NeighborDir const* d, Reactor* r) : NotifieeConst(d), r_(r) {}
      void onArpIntfStatus(Kel::Name const& name) override {
        if (Kel::Ptr<Arp::ArpIntfStatus> s = notifier()->arpIntfStatus(name)) r_->watchIntf(s.ptr());
        r_->hit(intfStatus);
      }
      Reactor* r_;
    };
    void watchIntf(Arp::ArpIntfStatus const* s) { watchers_.push_back(new Intf(s, this)); }
    void watchDir(Arp::NeighborDir const* d) {
      watchers_.push_back(new Dir(d, this));
      for (auto it = d->arpIntfStatusIter(); it.valid(); ++it) watchIntf(it.value().ptr());
    }
    std::vector<Kel::Ptr<Kel::NotifieeBase>> watchers_;
  };

  void TearDown() override {
    hostile_.reset();
    world_.reset();
    ArpTableFixture::TearDown();
  }
  // "vrf/interface/address=mac" of every entry in the directories.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    auto const dir = [&](std::string const& vrf, Arp::NeighborDir const& d) {
      for (auto i = d.arpIntfStatusIter(); i.valid(); ++i) {
        std::string const at = vrf + "/" + std::string(i.key().c_str()) + "/";
        for (auto e = i.value()->arpEntryIter(); e.valid(); ++e)
          out.push_back(at + e.key().stringValue() + "=" + e.value().ethAddr().stringValue());
        for (auto e = i.value()->ip6NeighborEntryIter(); e.valid(); ++e)
          out.push_back(at + e.key().stringValue() + "=" + e.value().ethAddr().stringValue());
      }
    };
    dir("default", *world_->dflt);
    for (auto v = world_->vrfs->vrfStatusIter(); v.valid(); ++v) dir(std::string(v.key().c_str()), *v.value());
    return out;
  }

  void makeHostile() {
    H::Subject s;
    s.make = [this] {
      world_ = std::make_unique<ShimWorld>("reentry" + std::to_string(++worlds_));
      ShimWorld& w = *world_;
      // VRF 5's rows wait for their name; VRF 6's name and rows are there from the start.
      w.vrf->vrfIdToNameIs(VrfEntry(VrfId(6), "blue"));
      w.arp->arpEntryIs(row(5, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"));
      w.arp->arpEntryIs(row(5, "Ethernet2", "10.0.0.6", "00:00:00:00:00:06"));
      w.arp->neighborEntryIs(row(5, "Ethernet1", "2001:db8::5", "00:00:00:00:00:07"));
      w.arp->arpEntryIs(row(6, "Ethernet1", "10.0.6.1", "00:00:00:00:06:01"));
      w.arp->neighborEntryIs(row(6, "Ethernet2", "2001:db8:6::1", "00:00:00:00:06:02"));
      KelTest::settle();
      detached_.reset();
      return w.shimIs();
    };
    s.watch = [this](ArpShimSm*, KelTest::HostileRun& run) {
      return Kel::Ptr<Kel::NotifieeBase>(new Reactor(world_->vrfs.ptr(), world_->dflt.ptr(), run));
    };
    // Rows of the default VRF.
    s.phases[U32(HostilePhase::enable)] = [this](H&) {
      world_->arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
      world_->arp->neighborEntryIs(row(0, "Ethernet2", "2001:db8::1", "00:00:00:00:00:02"));
      KelTest::settle();
    };
    // VRF 5 is named: its rows are copied.
    s.phases[U32(HostilePhase::receive)] = [this](H&) {
      world_->vrf->vrfIdToNameIs(VrfEntry(VrfId(5), "red"));
      KelTest::settle();
    };
    // VRF 6's name goes while its rows remain: its directory goes.
    s.phases[U32(HostilePhase::error)] = [this](H&) {
      world_->vrf->vrfIdToNameDel(VrfId(6));
      KelTest::settle();
    };
    s.phases[U32(HostilePhase::disable)] = [this](H& h) {
      world_->arp->arpEntryDel(key(0, "Ethernet1", "10.0.0.1"));
      world_->arp->neighborEntryDel(key(0, "Ethernet2", "2001:db8::1"));
      KelTest::settle();
      // Without its table the shim writes no entry more, not even the one it was writing;
      // names that go still take their directories.
      if (detached_) {
        for (std::string const& e : entries()) EXPECT_EQ(detached_->count(e), 1u) << e << " written without a table";
      }
      if (ArpShimSm* shim = h.subject()) shim->hasNotificationActiveIs(false);
    };
    s.disable = [](ArpShimSm& shim) { shim.hasNotificationActiveIs(false); };
    s.enabled = [](ArpShimSm const& shim) { return shim.hasNotificationActive(); };
    s.reconfigure = [this](ArpShimSm& shim) {
      shim.arpDrumoDel();
      world_->arpR = nullptr;
      auto const now = entries();
      detached_ = std::make_unique<std::set<std::string>>(now.begin(), now.end());
    };
    s.dropOthers = [this] { world_->shim = nullptr; };
    s.end = [this] { world_.reset(); };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  int worlds_ = 0;
  std::unique_ptr<ShimWorld> world_;
  std::unique_ptr<std::set<std::string>> detached_;
  std::unique_ptr<H> hostile_;
};

// A late VRF name: while the shim copies the VRF's rows into its new directory, the watcher
// of that directory takes the shim's table away and drops it; and a row's new interface
// status, whose watcher does the same before the row's entry is written.
TEST_F(ArpShimReentryTest, TheTableTakenAwayByAWatcherIsNotReadAfterwards) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::receive, vrfStatus, HostileAction::reconfigure});
  hostile_->run({HostilePhase::enable, intfStatus, HostileAction::reconfigure});
}

// The shim released by a watcher of that copy releases the reverse mapper it owns, which was
// still publishing the name.
TEST_F(ArpShimReentryTest, TheShimReleasedWhileAVrfIsCopiedLeavesItsMapperWhole) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::receive, intfStatus, HostileAction::drop});
}

TEST_F(ArpShimReentryTest, EveryDirectoryChangeSurvivesEveryAction) {
  makeHostile();
  std::set<std::pair<HostilePhase, Kel::AttributeId>> met;
  for (auto const& c : hostile_->survey()) met.emplace(c.phase, c.attr);
  auto const has = [&](HostilePhase p, Kel::AttributeId a) { return met.count({p, a}) == 1; };
  for (Kel::AttributeId a : {intfStatus, arpEntry, neighborEntry}) {
    EXPECT_TRUE(has(HostilePhase::enable, a)) << a;
    EXPECT_TRUE(has(HostilePhase::receive, a)) << a;
  }
  EXPECT_TRUE(has(HostilePhase::receive, vrfStatus));
  EXPECT_TRUE(has(HostilePhase::error, vrfStatus));
  EXPECT_TRUE(has(HostilePhase::disable, arpEntry));
  EXPECT_GT(hostile_->sweep(), 0u);
}

}  // namespace
