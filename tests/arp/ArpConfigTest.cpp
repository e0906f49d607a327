// What the ARP configuration types do beyond the collection rules: the input roots' VRF
// "default", the plain attributes and the hardware constants, the IPv6 configuration key,
// and the order in which a destroyed entity tells of its members.
#include "ArpConfigTestSupport.h"

#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace ArpTest;

namespace {

// eth(1) is "Ethernet3/1". The temporary string behind c_str() lasts until intf() has returned.
Orvan::IntfId eth(int i) { return intf(("Ethernet3/" + std::to_string(i)).c_str()); }
Orvan::Prefix subnet(char const* a, U32 len) { return Orvan::Prefix(ip(a), len); }
// The interface is fixed at eth(1), so two such entries differ by address alone.
Arp::MonitoredNexthop::Entry monitored(char const* a) { return {gen(a), eth(1)}; }

class ArpConfigTest : public KelTest::PlatformTest {
 protected:
  // Counted from after the fixture's own set-up, which makes the loop's first objects.
  void SetUp() override {
    KelTest::PlatformTest::SetUp();
    live_.emplace();
  }
  void TearDown() override {
    // The count ends before the base class tears down, so it covers the test body alone, whose
    // local pointers have been released by now.
    live_.reset();
    KelTest::PlatformTest::TearDown();
  }
  std::optional<KelTest::LiveObjects> live_;
  // Recorders keep a plain pointer to this log. As a fixture member it outlives those that a test
  // body holds in local variables.
  Log log_;
};

// "For good" means that a later vrfIs() of another name does not bring "default" back.
TEST_F(ArpConfigTest, TheInputRootsAreBornHoldingDefaultAndLoseItForGood) {
  Kel::Ptr<Arp::ArpInputConfig> config = Arp::arpInputConfigFactory("config");
  Kel::Ptr<Arp::ArpInputStatus> status = Arp::arpInputStatusFactory("status");
  EXPECT_EQ(config->priority(), 0);
  // The two root types are unrelated beyond Kel::Entity, so each row wraps its own calls in
  // closures and one loop can check both. root is a bare pointer; config and status above keep the
  // objects alive.
  struct Root {
    char const* name;
    Kel::Entity const* root;
    std::function<Kel::Ptr<Kel::Entity>()> member;
    std::function<U32()> vrfs;
    // The identifier of "vrf" in its own type: 259 in ArpInputConfig, where "priority" is
    // registered first, and 258 in ArpInputStatus.
    Kel::AttributeId id;
    std::function<Kel::Ptr<Kel::Entity>()> del;
    std::function<void()> other;
    // Holds the recorder for as long as the table lives. It is attached after the root was made,
    // so it cannot have heard "default" go in.
    Kel::Ptr<Kel::NotifieeBase> seen;
  } const roots[] = {
      {"ArpInputConfig", config.ptr(), [&] { return config->vrf("default"); }, [&] { return config->vrfs(); }, 259,
       [&] { return config->vrfDel("default"); }, [&] { config->vrfIs("red"); },
       new InputConfigSeen(config.ptr(), &log_)},
      {"ArpInputStatus", status.ptr(), [&] { return status->vrf("default"); }, [&] { return status->vrfs(); }, 258,
       [&] { return status->vrfDel("default"); }, [&] { status->vrfIs("red"); },
       new InputStatusSeen(status.ptr(), &log_)},
  };
  for (Root const& r : roots) {
    SCOPED_TRACE(r.name);
    // Both rows write to the same log, so the first row's two lines must go before the second is
    // checked.
    log_.clear();
    EXPECT_EQ(r.root->version(), 1u);  // the find-or-create of "default", heard by nobody
    EXPECT_EQ(r.vrfs(), 1u);
    Kel::Ptr<Kel::Entity> d = r.member();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name(), "default");
    EXPECT_EQ(d->parent(), r.root);
    EXPECT_EQ(d->parentAttrId(), r.id);

    // Deletion hands back the removed member itself. d holds it too, which is why its parent can
    // still be read on the next line.
    EXPECT_EQ(r.del(), d);
    EXPECT_EQ(d->parent(), nullptr);
    // A second deletion finds nothing and returns a null pointer. It also tells nobody, as the
    // exact log at the end of the loop shows.
    EXPECT_FALSE(r.del());
    r.other();
    EXPECT_FALSE(r.member());
    // The one member left is "red", since the lookup of "default" has just come back empty.
    EXPECT_EQ(r.vrfs(), 1u);
    EXPECT_EQ(log_, (Log{"vrf default out", "vrf red in"}));
  }
}

// Plain attributes: an equal value does nothing; another is stored, counted and told once.
TEST_F(ArpConfigTest, PlainAttributesStoreAndTellOnlyAChangedValue) {
  Kel::Ptr<Arp::Hardware::Status> hw = Arp::Hardware::statusFactory("hw");
  Kel::Ptr<Arp::ArpInputConfig> config = Arp::arpInputConfigFactory("config");
  Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> dir = Arp::arpVirtualSubnetStatusDirFactory("vs");
  // The subnet sits two levels below dir, so both members must be created before its srcIp can be
  // tested.
  Kel::Ptr<Arp::VirtualSubnetStatus> sub = dir->virtualSubnetIntfStatusIs(eth(1))->virtualSubnetIs(subnet("10.1.0.0", 16));
  Kel::Ptr<HardwareSeen> hwSeen = new HardwareSeen(hw.ptr(), &log_);
  Kel::Ptr<InputConfigSeen> configSeen = new InputConfigSeen(config.ptr(), &log_);
  Kel::Ptr<SubnetDirSeen> dirSeen = new SubnetDirSeen(dir.ptr(), &log_);
  Kel::Ptr<SubnetSeen> subSeen = new SubnetSeen(sub.ptr(), &log_);
  // One row for each attribute. set(false) writes the initial value and set(true) the changed one;
  // get returns text, so that numbers, MAC addresses and IP addresses can share one comparison.
  struct Attr {
    char const* name;
    Kel::Entity const* owner;
    std::function<void(bool changed)> set;
    std::function<std::string()> get;
    char const* initial;
    char const* changed;
  } const attrs[] = {
      {"arpTableSize", hw.ptr(), [&](bool c) { hw->arpTableSizeIs(c ? 10240 : 0); },
       [&] { return std::to_string(hw->arpTableSize()); }, "0", "10240"},
      {"arpDosRate", hw.ptr(), [&](bool c) { hw->arpDosRateIs(c ? 100 : 0); },
       [&] { return std::to_string(hw->arpDosRate()); }, "0", "100"},
      {"neighborTableSize", hw.ptr(), [&](bool c) { hw->neighborTableSizeIs(c ? 512 : 0); },
       [&] { return std::to_string(hw->neighborTableSize()); }, "0", "512"},
      {"neighborDosRate", hw.ptr(), [&](bool c) { hw->neighborDosRateIs(c ? 7 : 0); },
       [&] { return std::to_string(hw->neighborDosRate()); }, "0", "7"},
      {"priority", config.ptr(), [&](bool c) { config->priorityIs(c ? 200 : 0); },
       [&] { return std::to_string(config->priority()); }, "0", "200"},
      {"vmac", dir.ptr(), [&](bool c) { dir->vmacIs(c ? mac("02:00:5e:00:01:01") : Orvan::EthAddr()); },
       [&] { return keyText(dir->vmac()); }, "00:00:00:00:00:00", "02:00:5e:00:01:01"},
      {"srcIp", sub.ptr(), [&](bool c) { sub->srcIpIs(c ? ip("10.1.0.1") : Orvan::IpAddr()); },
       [&] { return keyText(sub->srcIp()); }, "0.0.0.0", "10.1.0.1"},
  };
  for (Attr const& a : attrs) {
    SCOPED_TRACE(a.name);
    log_.clear();
    // Versions are compared with this starting point and not with fixed numbers, because rows
    // share owners. hw serves four rows: it is at 0 before arpTableSize, and that row's change
    // leaves it at 1 for arpDosRate. config starts at 1, from its "default" VRF.
    U64 const v = a.owner->version();
    EXPECT_EQ(a.get(), a.initial);
    // Writing the value already held must leave the version alone, even on an attribute that was
    // never set.
    a.set(false);
    EXPECT_EQ(a.owner->version(), v);
    a.set(true);
    // The repeat is deliberate: the second write equals the stored value, so the version below is
    // v + 1 and not v + 2.
    a.set(true);
    EXPECT_EQ(a.get(), a.changed);
    EXPECT_EQ(a.owner->version(), v + 1);
    // One line for three writes. The recorders here have no tag, so the line is the bare attribute
    // name.
    EXPECT_EQ(log_, Log{a.name});
  }
}

TEST_F(ArpConfigTest, TheDefaultTableSizesAreConstantsOfTheType) {
  // Calling these in a static_assert proves that they need neither an object nor run time.
  static_assert(Arp::Hardware::Status::defaultArpTableSize() == 10240);
  static_assert(Arp::Hardware::Status::defaultNeighborTableSize() == 10240);
  Kel::Ptr<Arp::Hardware::Status> hw = Arp::Hardware::statusFactory("hw");
  // The range runs from 0 to the largest 32-bit value and includes 10240 itself, so the constants
  // are seen not to follow the configured size at any of these points.
  for (U32 size : {0u, 1u, 10240u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    hw->arpTableSizeIs(size);
    hw->neighborTableSizeIs(size);
    EXPECT_EQ(hw->defaultArpTableSize(), 10240u);
    EXPECT_EQ(hw->defaultNeighborTableSize(), 10240u);
  }
  // Nothing copies them in: a new status starts at 0 throughout.
  Kel::Ptr<Arp::Hardware::Status> fresh = Arp::Hardware::statusFactory("fresh");
  EXPECT_EQ(fresh->arpTableSize() + fresh->arpDosRate() + fresh->neighborTableSize() + fresh->neighborDosRate(), 0u);
  // Construction counts no change here, unlike the input roots, whose "default" VRF puts them at
  // version 1.
  EXPECT_EQ(fresh->version(), 0u);
}

// The IPv6 configuration is filed by address and interface.
TEST_F(ArpConfigTest, OneIpv6AddressOnTwoInterfacesIsTwoEntries) {
  Kel::Ptr<Arp::ArpInputVrfConfig> vrf = Arp::arpInputVrfConfigFactory("red");
  Orvan::Ip6Addr const a = ip6("2001:db8::7");
  // Address, MAC and last argument are the same in both calls; only the interface differs, so it
  // alone must keep the entries apart.
  vrf->ipv6Is({{a, eth(1)}, mac("02:00:00:00:00:01"), 1});
  vrf->ipv6Is({{a, eth(2)}, mac("02:00:00:00:00:01"), 1});
  EXPECT_EQ(vrf->ipv6s(), 2u);
  // The stored value carries its own key, so reading the interface back shows that the lookup
  // found the second entry and not the first.
  EXPECT_EQ(vrf->ipv6({a, eth(2)}).key().intfId(), eth(2));
  // An absent key gives the default value, whose key holds the empty identifier.
  Arp::NeighborEntryConfigInput const none = vrf->ipv6Del({a, eth(3)});
  EXPECT_EQ(none.key().intfId().intfId(), Orvan::IntfId::emptyIntfId);
  // Deleting the absent key takes away neither entry, although both share its address.
  EXPECT_EQ(vrf->ipv6s(), 2u);
}

// A destroyed entity deletes its members one by one, each told to its reactors, before it
// is gone; a member nobody else holds dies at once, so the destruction cascades.
TEST_F(ArpConfigTest, DestructionTellsOfEveryMemberInTurn) {
  // build makes a tree and returns its root. Its local pointers to members are released on return,
  // which leaves the tree as their owner; a pointer kept elsewhere would stop the cascade at that
  // member. Recorders go into the vector, and told lists the expected lines in exact order.
  struct Tree {
    char const* name;
    std::function<Kel::Ptr<Kel::Entity>(Log*, std::vector<Kel::Ptr<Kel::NotifieeBase>>*)> build;
    Log told;
  } const trees[] = {
      {"ArpInputVrfStatus: every ipv6 before any ipv4",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::ArpInputVrfStatus> v = Arp::arpInputVrfStatusFactory("red");
         // The two collections are filled in turn, so the expected order, ipv6 before ipv4, cannot
         // be mistaken for the order of insertion.
         v->ipv4Is(eth(1));
         v->ipv6Is(eth(1));
         v->ipv4Is(eth(2));
         v->ipv6Is(eth(2));
         // The hold is weak because a counted one would keep the entity alive, and releasing the
         // root would then destroy nothing.
         seen->push_back(new InputVrfStatusSeen(v.ptr(), log, "", Kel::Hold::weak));
         return Kel::Ptr<Kel::Entity>(v);
       },
       {"ipv6 Ethernet3/1 out", "ipv6 Ethernet3/2 out", "ipv4 Ethernet3/1 out", "ipv4 Ethernet3/2 out"}},
      {"ArpInputStatus down to its interfaces",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::ArpInputStatus> s = Arp::arpInputStatusFactory("status");
         Kel::Ptr<Arp::ArpInputVrfStatus> red = s->vrfIs("red");
         // The interface status has no recorder, so the loss of its static ARP entry leaves no
         // line; the cascade is followed only as far as "red".
         red->ipv4Is(eth(1))->staticArpIs({ip("10.0.0.1"), mac("02:00:00:00:00:01")});
         seen->push_back(new InputStatusSeen(s.ptr(), log, "status: ", Kel::Hold::weak));
         seen->push_back(new InputVrfStatusSeen(red.ptr(), log, "red: ", Kel::Hold::weak));
         return Kel::Ptr<Kel::Entity>(s);
       },
       {"status: vrf default out", "status: vrf red out", "red: ipv4 Ethernet3/1 out"}},
      {"ArpInputConfig",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::ArpInputConfig> c = Arp::arpInputConfigFactory("config");
         // Only the root is recorded in this tree, so the ipv4 entry under "red" goes without a
         // line.
         c->vrfIs("red")->ipv4Is({ip("10.0.0.1"), mac("02:00:00:00:00:01"), 3});
         seen->push_back(new InputConfigSeen(c.ptr(), log, "", Kel::Hold::weak));
         return Kel::Ptr<Kel::Entity>(c);
       },
       {"vrf default out", "vrf red out"}},
      {"ArpVirtualSubnetStatusDir: two interfaces, each with its subnets",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::ArpVirtualSubnetStatusDir> d = Arp::arpVirtualSubnetStatusDirFactory("vs");
         seen->push_back(new SubnetDirSeen(d.ptr(), log, "vs: ", Kel::Hold::weak));
         // With two interfaces of two subnets each, the expected lines show that the cascade goes
         // depth first: both subnets of eth1 are told before eth2 is removed.
         for (int i : {1, 2}) {
           Kel::Ptr<Arp::ArpVirtualSubnetIntfStatus> intf = d->virtualSubnetIntfStatusIs(eth(i));
           seen->push_back(new SubnetIntfSeen(intf.ptr(), log, "eth" + std::to_string(i) + ": ", Kel::Hold::weak));
           for (char const* p : {"10.1.0.0", "10.2.0.0"}) {
             Kel::Ptr<Arp::VirtualSubnetStatus> s = intf->virtualSubnetIs(subnet(p, 16));
             // Gives the subnet something to hold, so that its recorder's silence during
             // destruction means something.
             s->ipAddrsIs(ip("10.1.0.5"), true);
             seen->push_back(new SubnetSeen(s.ptr(), log, "subnet: ", Kel::Hold::weak));  // hears nothing
           }
         }
         return Kel::Ptr<Kel::Entity>(d);
       },
       {"vs: virtualSubnetIntfStatus Ethernet3/1 out", "eth1: virtualSubnet 10.1.0.0/16 out",
        "eth1: virtualSubnet 10.2.0.0/16 out", "vs: virtualSubnetIntfStatus Ethernet3/2 out",
        "eth2: virtualSubnet 10.1.0.0/16 out", "eth2: virtualSubnet 10.2.0.0/16 out"}},
      {"MonitoredNexthop::VrfStatusDir down to its ClientApps",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::MonitoredNexthop::VrfStatusDir> d = Arp::MonitoredNexthop::vrfStatusDirFactory("mon");
         seen->push_back(new MonDirSeen(d.ptr(), log, "dir: ", Kel::Hold::weak));
         Kel::Ptr<Arp::MonitoredNexthop::Status> red = d->vrfStatusIs("red");
         seen->push_back(new MonStatusSeen(red.ptr(), log, "red: ", Kel::Hold::weak));
         Kel::Ptr<Arp::MonitoredNexthop::ClientApps> apps = red->nextHopIs(monitored("10.0.0.1"));
         apps->clientIs("bgp", true);
         seen->push_back(new ClientAppsSeen(apps.ptr(), log, "apps: ", Kel::Hold::weak));  // hears nothing
         // "blue" is added after "red" has its next hop. The expected lines put that next hop
         // between the two, so "red" is wholly destroyed before "blue" is removed.
         d->vrfStatusIs("blue");
         return Kel::Ptr<Kel::Entity>(d);
       },
       {"dir: vrfStatus red out", "red: nextHop " + keyText(monitored("10.0.0.1")) + " out",
        "dir: vrfStatus blue out"}},
      {"MonitoredNexthop::Input::VrfStatusDir",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::MonitoredNexthop::Input::VrfStatusDir> d =
             Arp::MonitoredNexthop::Input::vrfStatusDirFactory("in");
         d->vrfStatusIs("red")->nextHopIs(monitored("10.0.0.1"), true);
         d->vrfStatusIs("blue");
         seen->push_back(new MonInputDirSeen(d.ptr(), log, "", Kel::Hold::weak));
         return Kel::Ptr<Kel::Entity>(d);
       },
       {"vrfStatus red out", "vrfStatus blue out"}},
      {"RibNextHop::ResponseDir: three VRFs",
       [](Log* log, auto* seen) {
         Kel::Ptr<Arp::RibNextHop::ResponseDir> d = Arp::RibNextHop::responseDirFactory("rib");
         // The names are not in alphabetical order, so the expected red, green, blue shows that
         // deletion follows insertion; sorted order would begin with blue.
         for (char const* v : {"red", "green", "blue"}) d->vrfIs(v)->responseIs({gen("10.0.0.1"), eth(1)}, true);
         seen->push_back(new ResponseDirSeen(d.ptr(), log, "", Kel::Hold::weak));
         return Kel::Ptr<Kel::Entity>(d);
       },
       {"vrf red out", "vrf green out", "vrf blue out"}},
  };
  for (Tree const& t : trees) {
    SCOPED_TRACE(t.name);
    log_.clear();
    // Declared before root, so the recorders are still there when the tree is destroyed below.
    std::vector<Kel::Ptr<Kel::NotifieeBase>> seen;
    Kel::Ptr<Kel::Entity> root = t.build(&log_, &seen);
    // Drops the "in" lines from recorders attached while the tree was still being built.
    log_.clear();
    // Releases the last counted pointer to the root, so the whole destruction runs inside this
    // statement.
    root = nullptr;
    EXPECT_EQ(log_, t.told);
  }
}

// A removed member is detached but whole: it keeps what it holds until it is destroyed.
TEST_F(ArpConfigTest, ARemovedStatusKeepsItsClientAppsUntilDestroyed) {
  Kel::Ptr<Arp::MonitoredNexthop::VrfStatusDir> d = Arp::MonitoredNexthop::vrfStatusDirFactory("mon");
  // Keeping apps here lets the test look at it after its owner has gone.
  Kel::Ptr<Arp::MonitoredNexthop::ClientApps> apps = d->vrfStatusIs("red")->nextHopIs(monitored("10.0.0.1"));
  apps->clientIs("bgp", true);
  Kel::Ptr<Arp::MonitoredNexthop::Status> red = d->vrfStatusDel("red");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->parent(), nullptr);
  // vrfStatusDel cuts only the link between d and red; the link from red down to apps is untouched
  // in both directions.
  EXPECT_EQ(red->nextHop(monitored("10.0.0.1")), apps);
  EXPECT_EQ(apps->parent(), red.ptr());
  red = nullptr;  // its destruction deletes the ClientApps in turn
  EXPECT_EQ(apps->parent(), nullptr);
  // Losing its parent does not empty apps. The test's own pointer keeps it from being destroyed,
  // so its client is still there.
  EXPECT_TRUE(apps->client("bgp"));
}

}  // namespace
