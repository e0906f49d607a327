// The kernel mirror under the hostile reactor, a listener of what it publishes: at each kind of
// change (an interface by index, by name, an IPv4 address, a neighbour's interface status),
// from a synchronous resync in the owner's call, from events, from a resync's dump and sweep
// and at a link's removal, the listener drops the Manager's last reference, switches it off
// and takes its descriptor away, or changes what it mirrors.
#include "MirrorTestSupport.h"

#include <KelTest/Hostile.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using KelTest::HostileAction;
using KelTest::HostilePhase;
using KernelNetworkInfo::Interface;
using KernelNetworkInfo::Root;
using MirrorTest::Manager;

// The changes told, numbered apart: each published type numbers its own from the same start.
constexpr Kel::AttributeId interfaceId = 100, interfaceByNameId = 101, addrId = 102, neighborId = 103;

class MirrorReentryTest : public MirrorTest::MirrorFixture {
 protected:
  using H = KelTest::Hostile<Manager>;

  class Reactor : public KelTest::HostileReactor<Root::NotifieeConst> {
   public:
    Reactor(Root const* root, Arp::NeighborDir const* dir, KelTest::HostileRun& run) : HostileReactor(root, run) {
      watchers_.push_back(new Dir(dir, this));
      for (auto it = root->interfaceIter(); it.valid(); ++it) watchers_.push_back(new Intf(it.value().ptr(), this));
    }
    void onInterface(U32 i) override {
      if (Kel::Ptr<Interface> intf = notifier()->interface(i)) watchers_.push_back(new Intf(intf.ptr(), this));
      hit(interfaceId);
    }
    void onInterfaceByName(Kel::String8 const&) override { hit(interfaceByNameId); }

   private:
    struct Intf : Interface::NotifieeConst {
      Intf(Interface const* i, Reactor* r) : NotifieeConst(i), r_(r) {}
      void onAddr(Orvan::IpAddrWithMask const&) override { r_->hit(addrId); }
      Reactor* r_;
    };
    struct Dir : Arp::NeighborDir::NotifieeConst {
      Dir(Arp::NeighborDir const* d, Reactor* r) : NotifieeConst(d), r_(r) {}
      void onArpIntfStatus(Kel::Name const&) override { r_->hit(neighborId); }
      Reactor* r_;
    };
    std::vector<Kel::Ptr<Kel::NotifieeBase>> watchers_;
  };

  bool in(std::string const& cmd) { return NetnsTest::ip("-n " + ns_.name() + " " + cmd); }

  void makeHostile() {
    filledNs();
    H::Subject s;
    s.make = [this] {
      root_ = KernelNetworkInfo::rootFactory("root");
      dir_ = Arp::neighborDirFactory("neighbours");
      shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
      shared_->maxArpEntriesInNeighborDirByDeviceNameIs(100);
      shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(100);
      return KernelNetworkInfo::managerFactory(nullptr, root_, dir_, shared_, ns_.name().c_str());
    };
    s.watch = [this](Manager*, KelTest::HostileRun& run) {
      return Kel::Ptr<Kel::NotifieeBase>(new Reactor(root_.ptr(), dir_.ptr(), run));
    };
    // Addresses and neighbours too: synchronous resyncs inside the owner's calls.
    s.phases[U32(HostilePhase::enable)] = [this](H& h) {
      ASSERT_TRUE(in("addr add 10.77.0.1/24 dev v0"));
      ASSERT_TRUE(in("neigh add 10.77.0.2 lladdr 02:00:00:00:00:01 dev v0 nud permanent"));
      h.subject()->ipInfoIs(true);
      if (Manager* m = h.subject()) m->neighborInfoIs(true);
    };
    s.phases[U32(HostilePhase::receive)] = [this](H& h) {
      ASSERT_TRUE(in("link add a0 type veth peer name a1"));
      ASSERT_TRUE(in("link set a0 addrgenmode none"));
      ASSERT_TRUE(in("link set a1 addrgenmode none"));
      ASSERT_TRUE(in("addr add 10.78.0.1/24 dev a0"));
      ASSERT_TRUE(in("link set a0 up"));
      ASSERT_TRUE(in("neigh add 10.78.0.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent"));
      h.waitFor([this] { return bool(dir_->arpIntfStatus("a0")); });
    };
    // Changes made while the read socket is closed, which the resync's dump and sweep find.
    s.phases[U32(HostilePhase::error)] = [this](H& h) {
      h.subject()->doTriggerResync();
      ASSERT_TRUE(in("addr add 10.78.1.1/24 dev a0"));
      ASSERT_TRUE(in("neigh add 10.78.0.3 lladdr 02:00:00:00:00:03 dev a0 nud permanent"));
      ASSERT_TRUE(in("link del v0"));
      KelTest::ManualTime::advance(3.0);
      h.waitFor([&] { return h.subject()->resyncAttempts() > 0 && !h.subject()->resyncInProgress(); });
    };
    s.phases[U32(HostilePhase::disable)] = [this](H& h) {
      ASSERT_TRUE(in("link del a0"));
      h.waitFor([this] { return !root_->interfaceByName("a0"); });
      if (Manager* m = h.subject()) m->hasNotificationActiveIs(false);
    };
    s.disable = [](Manager& m) {
      m.hasNotificationActiveIs(false);
      m.netlinkFdDel();
    };
    s.enabled = [](Manager const& m) { return m.hasNotificationActive(); };
    s.reconfigure = [](Manager& m) { m.ipInfoIs(!m.ipInfo()); };
    s.end = [this] {
      root_ = nullptr;
      dir_ = nullptr;
      shared_ = nullptr;
      // The namespace as it was for the next run.
      in("link del a0");
      in("link del v0");
      for (auto const& c : MirrorTest::quietLinks) in(c);
    };
    hostile_ = std::make_unique<H>(std::move(s));
  }

  std::unique_ptr<H> hostile_;
};

// The Manager dropped by a listener of an address its owner's synchronous resync publishes;
// its read socket taken away by a listener of the events: closed.
TEST_F(MirrorReentryTest, TheOwnersResyncAndTheEventsSurviveTheirListeners) {
  makeHostile();
  hostile_->survey();
  hostile_->run({HostilePhase::enable, addrId, HostileAction::drop});
  hostile_->run({HostilePhase::receive, interfaceId, HostileAction::disable});
  hostile_.reset();
}

TEST_F(MirrorReentryTest, EveryPublicationSurvivesEveryAction) {
  makeHostile();
  std::set<std::pair<HostilePhase, Kel::AttributeId>> met;
  for (auto const& c : hostile_->survey()) met.emplace(c.phase, c.attr);
  auto const has = [&](HostilePhase p, Kel::AttributeId a) { return met.count({p, a}) == 1; };
  EXPECT_TRUE(has(HostilePhase::enable, addrId));
  EXPECT_TRUE(has(HostilePhase::enable, neighborId));
  for (Kel::AttributeId a : {interfaceId, interfaceByNameId, addrId, neighborId})
    EXPECT_TRUE(has(HostilePhase::receive, a)) << a;
  EXPECT_TRUE(has(HostilePhase::error, interfaceId));
  EXPECT_TRUE(has(HostilePhase::disable, interfaceId));
  hostile_->sweep();
  hostile_.reset();
}

}  // namespace
