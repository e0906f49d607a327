// The ARP shim under hostile watchers of the directories it writes: at each kind of change it
// makes (a VRF's directory, an interface's status, an IPv4 or IPv6 entry), in each of the
// ways it comes to make one (a row, a row's removal, a late VRF name, a name's removal), a
// watcher drops the shim's last reference, switches it off, or takes its table away and
// drops that too. Nothing is used after it is freed; released or without its table, the shim
// writes nothing more, and switched off it hears of no later change.
#include "ArpTableTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ArpTest;
using Vrf::VrfIdMap::VrfEntry;

enum class Kind { vrfStatus, intfStatus, arpEntry, neighborEntry };
char const* text(Kind k) {
  switch (k) {
    case Kind::vrfStatus: return "vrfStatus";
    case Kind::intfStatus: return "arpIntfStatus";
    case Kind::arpEntry: return "arpEntry";
    case Kind::neighborEntry: return "ip6NeighborEntry";
  }
  return "";
}

// Watches the directories and every directory and interface status that appears in them, and
// runs `act` at the first change of the kind it waits for.
struct Spy {
  Kind wanted = Kind::vrfStatus;
  std::function<void()> act;
  int acted = 0;
  std::string after;  // the directories as the action left them
  std::function<std::string()> state;
  std::vector<Kel::Ptr<Kel::PtrInterface>> watchers;

  void heard(Kind k) {
    if (k != wanted || acted++) return;
    act();
    after = state();
  }
  void watchIntf(Arp::ArpIntfStatus* s);
  void watchDir(Arp::NeighborDir* d);
  void watchVrfs(Arp::ArpVrfStatusDir* v);
};

struct IntfWatch : Arp::ArpIntfStatus::NotifieeConst {
  IntfWatch(Arp::ArpIntfStatus const* s, Spy* spy) : NotifieeConst(s), spy_(spy) {}
  void onArpEntry(Orvan::IpAddr) override { spy_->heard(Kind::arpEntry); }
  void onIp6NeighborEntry(Orvan::Ip6Addr const&) override { spy_->heard(Kind::neighborEntry); }
  Spy* spy_;
};
struct DirWatch : Arp::NeighborDir::NotifieeConst {
  DirWatch(Arp::NeighborDir const* d, Spy* spy) : NotifieeConst(d), spy_(spy) {}
  void onArpIntfStatus(Kel::Name const& name) override {
    if (Kel::Ptr<Arp::ArpIntfStatus> s = notifier()->arpIntfStatus(name)) spy_->watchIntf(s.ptr());
    spy_->heard(Kind::intfStatus);
  }
  Spy* spy_;
};
struct VrfsWatch : Arp::ArpVrfStatusDir::NotifieeConst {
  VrfsWatch(Arp::ArpVrfStatusDir const* v, Spy* spy) : NotifieeConst(v), spy_(spy) {}
  void onVrfStatus(Kel::Name const& name) override {
    if (Kel::Ptr<Arp::NeighborDir> d = notifier()->vrfStatus(name)) spy_->watchDir(d.ptr());
    spy_->heard(Kind::vrfStatus);
  }
  Spy* spy_;
};
void Spy::watchIntf(Arp::ArpIntfStatus* s) { watchers.push_back(new IntfWatch(s, this)); }
void Spy::watchDir(Arp::NeighborDir* d) {
  watchers.push_back(new DirWatch(d, this));
  for (auto it = d->arpIntfStatusIter(); it.valid(); ++it) watchIntf(it.value().ptr());
}
void Spy::watchVrfs(Arp::ArpVrfStatusDir* v) {
  watchers.push_back(new VrfsWatch(v, this));
  for (auto it = v->vrfStatusIter(); it.valid(); ++it) watchDir(it.value().ptr());
}

class ArpShimReentryTest : public ArpTableFixture {};

TEST_F(ArpShimReentryTest, ADirectoryWatcherMayReleaseDisableOrDetachTheShim) {
  // What is in place before the spy watches, and the change it watches.
  struct Scenario {
    char const* name;
    std::function<void(ShimWorld&)> before;
    std::function<void(ShimWorld&)> change;
  } const scenarios[] = {
      {"rows of the default VRF", [](ShimWorld&) {},
       [](ShimWorld& w) {
         w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
         w.arp->neighborEntryIs(row(0, "Ethernet2", "2001:db8::1", "00:00:00:00:00:02"));
       }},
      {"rows removed",
       [](ShimWorld& w) {
         w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
         w.arp->neighborEntryIs(row(0, "Ethernet1", "2001:db8::1", "00:00:00:00:00:02"));
       },
       [](ShimWorld& w) {
         w.arp->arpEntryDel(key(0, "Ethernet1", "10.0.0.1"));
         w.arp->neighborEntryDel(key(0, "Ethernet1", "2001:db8::1"));
       }},
      {"a VRF named after its rows",
       [](ShimWorld& w) {
         w.arp->arpEntryIs(row(5, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"));
         w.arp->arpEntryIs(row(5, "Ethernet2", "10.0.0.6", "00:00:00:00:00:06"));
         w.arp->neighborEntryIs(row(5, "Ethernet1", "2001:db8::5", "00:00:00:00:00:07"));
       },
       [](ShimWorld& w) { w.vrf->vrfIdToNameIs(VrfEntry(VrfId(5), "red")); }},
      {"a VRF's name removed",
       [](ShimWorld& w) {
         w.vrf->vrfIdToNameIs(VrfEntry(VrfId(5), "red"));
         w.arp->arpEntryIs(row(5, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"));
       },
       [](ShimWorld& w) { w.vrf->vrfIdToNameDel(VrfId(5)); }},
  };
  char const* const actions[] = {"drop", "disable", "detach table"};
  int world = 0;
  for (auto const& s : scenarios) {
    for (Kind k : {Kind::vrfStatus, Kind::intfStatus, Kind::arpEntry, Kind::neighborEntry}) {
      for (std::string const action : actions) {
        SCOPED_TRACE(std::string(s.name) + " / " + text(k) + " / " + action);
        ShimWorld w("reentry" + std::to_string(++world));
        s.before(w);
        KelTest::settle();
        w.shimIs();
        KelTest::settle();
        Spy spy;
        spy.wanted = k;
        spy.state = [&w] { return dirsText(w.dflt.ptr(), w.vrfs.ptr()); };
        spy.act = [&] {
          if (action == "drop") w.shim = nullptr;
          if (action == "disable") w.shim->hasNotificationActiveIs(false);
          if (action == "detach table") {
            w.shim->arpDrumoDel();
            w.arpR = nullptr;
          }
        };
        spy.watchVrfs(w.vrfs.ptr());
        spy.watchDir(w.dflt.ptr());
        s.change(w);
        KelTest::settle();
        if (spy.acted && action != "disable") {
          EXPECT_EQ(spy.state(), spy.after) << "the shim wrote on after " << action;
        }
        if (spy.acted && action == "disable") {
          // Switched off, the shim hears of no later change.
          std::string const before = spy.state();
          w.arp->arpEntryIs(row(0, "Ethernet9", "10.9.0.1", "00:00:00:00:00:09"));
          w.vrf->vrfIdToNameIs(VrfEntry(VrfId(8), "blue"));
          KelTest::settle();
          EXPECT_EQ(spy.state(), before) << "the shim wrote while switched off";
        }
        spy.watchers.clear();
        w.shim = nullptr;
      }
    }
  }
}

}  // namespace
