// The kernel mirror under hostile listeners of what it publishes: at each kind of change (an
// interface by index, by name, an IPv4 address, a neighbour's interface status), made from an
// event, from a resync's dump or its sweep, read by the loop or in a call of the owner, a
// listener drops the Manager's last reference, switches it off, takes its descriptor away or
// changes what it mirrors. Nothing is used after it is freed, nothing stops the process, and
// no descriptor is left once the Manager goes.
#include "MirrorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using KernelNetworkInfo::Interface;
using KernelNetworkInfo::Root;
using MirrorTest::Manager;

enum class Kind { interface, interfaceByName, addr, neighbor };
char const* text(Kind k) {
  switch (k) {
    case Kind::interface: return "interface";
    case Kind::interfaceByName: return "interfaceByName";
    case Kind::addr: return "addr";
    case Kind::neighbor: return "neighbour status";
  }
  return "";
}

struct Spy {
  Kind wanted = Kind::interface;
  std::function<void()> act;
  int acted = 0;
  std::vector<Kel::Ptr<Kel::PtrInterface>> watchers;
  void heard(Kind k) {
    if (k == wanted && !acted++) act();
  }
};

struct IntfWatch : Interface::NotifieeConst {
  IntfWatch(Interface const* i, Spy* spy) : NotifieeConst(i), spy_(spy) {}
  void onAddr(Orvan::IpAddrWithMask const&) override { spy_->heard(Kind::addr); }
  Spy* spy_;
};
struct RootWatch : Root::NotifieeConst {
  RootWatch(Root const* r, Spy* spy) : NotifieeConst(r), spy_(spy) {}
  void onInterface(U32 i) override {
    if (Kel::Ptr<Interface> intf = notifier()->interface(i)) spy_->watchers.push_back(new IntfWatch(intf.ptr(), spy_));
    spy_->heard(Kind::interface);
  }
  void onInterfaceByName(Kel::String8 const&) override { spy_->heard(Kind::interfaceByName); }
  Spy* spy_;
};
struct DirWatch : Arp::NeighborDir::NotifieeConst {
  DirWatch(Arp::NeighborDir const* d, Spy* spy) : NotifieeConst(d), spy_(spy) {}
  void onArpIntfStatus(Kel::Name const&) override { spy_->heard(Kind::neighbor); }
  Spy* spy_;
};

class MirrorReentryTest : public MirrorTest::MirrorFixture {};

TEST_F(MirrorReentryTest, AListenerMayReleaseDisableOrReconfigureTheManager) {
  std::string const& ns = filledNs();
  int const open = KelTest::openDescriptors();
  auto const in = [&](std::string const& cmd) { return NetnsTest::ip("-n " + ns + " " + cmd); };
  // What changes, and how the Manager comes to read it.
  struct Way {
    char const* name;
    bool resync;  // the change is made while the read socket is closed, and a resync finds it
    bool direct;  // the owner reads the socket in a call of its own
  } const ways[] = {{"events by the loop", false, false},
                    {"events in a call", false, true},
                    {"a resync's dump and sweep", true, false}};
  char const* const actions[] = {"drop", "disable", "take descriptor", "mirror less", "mirror more"};
  int n = 0;
  for (auto const& way : ways) {
    for (Kind k : {Kind::interface, Kind::interfaceByName, Kind::addr, Kind::neighbor}) {
      for (std::string const action : actions) {
        SCOPED_TRACE(std::string(way.name) + " / " + text(k) + " / " + action);
        std::string const a = "r" + std::to_string(++n) + "a", b = "r" + std::to_string(n) + "b";
        {
          make(ns, true);
          mgr_->ipInfoIs(true);
          Spy spy;
          spy.wanted = k;
          spy.act = [&] {
            if (action == "drop") mgr_ = nullptr;
            if (action == "disable") mgr_->hasNotificationActiveIs(false);
            if (action == "take descriptor") mgr_->netlinkFdDel();
            if (action == "mirror less") mgr_->ipInfoIs(false);
            if (action == "mirror more") mgr_->ip6InfoIs(true);
          };
          spy.watchers.push_back(new RootWatch(root_.ptr(), &spy));
          spy.watchers.push_back(new DirWatch(dir_.ptr(), &spy));
          if (way.resync) mgr_->doTriggerResync();
          ASSERT_TRUE(in("link add " + a + " type veth peer name " + b));
          ASSERT_TRUE(in("link set " + a + " addrgenmode none"));
          ASSERT_TRUE(in("link set " + b + " addrgenmode none"));
          ASSERT_TRUE(in("addr add 10.77." + std::to_string(n) + ".1/24 dev " + a));
          ASSERT_TRUE(in("link set " + a + " up"));
          ASSERT_TRUE(in("neigh add 10.77." + std::to_string(n) + ".2 lladdr 02:00:00:00:00:02 dev " + a +
                         " nud permanent"));
          ASSERT_TRUE(in("link del v0"));
          if (way.resync) KelTest::ManualTime::advance(3.0);
          if (way.direct) mgr_->doServiceNetlinkFdIndefinitely();
          KelTest::runUntil([&] { return spy.acted > 0; });
          EXPECT_EQ(spy.acted >= 1, true);
          KelTest::ManualTime::advance(10.0);
          KelTest::settle();
          spy.watchers.clear();
          mgr_ = nullptr;
          KelTest::settle();
        }
        EXPECT_EQ(KelTest::openDescriptors(), open);
        // The links as they were for the next case.
        in("link del " + a);
        ASSERT_TRUE(in("link add v0 type veth peer name v1") || in("link show v0"));
        in("link set v0 addrgenmode none");
        in("link set v1 addrgenmode none");
        in("link set v0 up");
        in("link set v1 up");
      }
    }
  }
}

}  // namespace
