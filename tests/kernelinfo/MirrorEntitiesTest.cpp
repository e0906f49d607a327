// The mirror's entities and values: what their operations tell and keep, the root's order of
// destruction, the shared counts and wake-ups, the resync bookmark and the dump stage's text.
#include <Orvan/KernelNetworkInfo.h>

#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KernelNetworkInfo::ArpNeighborSharedData;
using KernelNetworkInfo::Interface;
using KernelNetworkInfo::Manager;
using KernelNetworkInfo::ResyncState;
using KernelNetworkInfo::Root;
using Orvan::Ip6Addr;
using Orvan::Ip6AddrWithMask;
using Orvan::IpAddr;
using Orvan::IpAddrWithMask;

// Every notification of one interface and of the root, as text.
class IntfLog : public Interface::NotifieeConst {
 public:
  // The log is borrowed and must outlive this notifiee.
  IntfLog(Interface const* i, std::vector<std::string>* log) : NotifieeConst(i), log_(log) {}
  void onIfName() override { log_->push_back("ifName"); }
  void onFlags() override { log_->push_back("flags"); }
  void onMtu() override { log_->push_back("mtu"); }
  void onAddr(IpAddrWithMask const& k) override { log_->push_back("addr " + k.stringValue()); }
  void onAddr6(Ip6AddrWithMask const& k) override { log_->push_back("addr6 " + text(k)); }
  void onAddr6flags(Ip6AddrWithMask const& k) override { log_->push_back("addr6flags " + text(k)); }
  void onMacAddr() override { log_->push_back("macAddr"); }

 private:
  // Inserting into a temporary stream yields the stream's own type, which is why str() can be
  // called on the result.
  static std::string text(Ip6AddrWithMask const& k) { return (std::ostringstream() << k).str(); }
  std::vector<std::string>* log_;
};

class RootLog : public Root::NotifieeConst {
 public:
  // Weak: the root must be able to die while the log watches.
  RootLog(Root const* r, std::vector<std::string>* log) : NotifieeConst(r, Kel::Hold::weak), log_(log) {}
  void onInterface(U32 i) override {
    // A removal's handler finds the member gone (and its parent cleared).
    log_->push_back("interface " + std::to_string(i) + (notifier()->interface(i) ? " in" : " out"));
  }
  // Tells the name alone, so a new, a replaced and a removed entry all leave the same text.
  void onInterfaceByName(Kel::String8 const& n) override { log_->push_back("interfaceByName " + n); }

 private:
  std::vector<std::string>* log_;
};

// Both watchers write to one log_, so a test sees the notifications of the root and of an
// interface in the order they came.
class MirrorEntitiesTest : public KelTest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    root_ = KernelNetworkInfo::rootFactory("root");
    rootLog_ = new RootLog(root_.ptr(), &log_);
  }
  void TearDown() override {
    // The watchers go before the root, so that none is left to log while the root takes its
    // interfaces down.
    intfLog_ = nullptr;
    rootLog_ = nullptr;
    root_ = nullptr;
    PlatformTest::TearDown();
  }
  Kel::Ptr<Interface> watched(U32 index) {
    Kel::Ptr<Interface> i = root_->interfaceIs(index);
    intfLog_ = new IntfLog(i.ptr(), &log_);
    // Drops what creating the interface told the root's watcher; a test starts with an empty log.
    log_.clear();
    return i;
  }

  // Declared before the watchers and so destroyed after them, as they hold a pointer to it.
  std::vector<std::string> log_;
  Kel::Ptr<Root> root_;
  Kel::Ptr<RootLog> rootLog_;
  Kel::Ptr<IntfLog> intfLog_;
};

TEST_F(MirrorEntitiesTest, NewInterfaceIsEmpty) {
  // Made without a root, hence the null parent below; an interface made by root_->interfaceIs()
  // has the root as its parent.
  Kel::Ptr<Interface> const i = Interface::InterfaceIs(7);
  EXPECT_EQ(i->ifIndex(), 7u);
  EXPECT_EQ(i->ifName(), "");
  EXPECT_EQ(i->flags(), 0u);
  EXPECT_EQ(i->mtu(), 0u);
  EXPECT_EQ(i->macAddr(), Orvan::EthAddr());
  // The counts are unsigned, so a sum of 0 stands for three empty collections.
  EXPECT_EQ(i->addrs() + i->addr6s() + i->addr6flagss(), 0u);
  EXPECT_EQ(i->parent(), nullptr);
  EXPECT_STREQ(i->fwkType().name(), "KernelNetworkInfo::Interface");
  // A lookup by name finds a type only if it is registered, which is checked here without making
  // an object of it.
  EXPECT_NE(Kel::TypeInfo::lookup("KernelNetworkInfo::Root"), nullptr);
  EXPECT_NE(Kel::TypeInfo::lookup("KernelNetworkInfo::ArpNeighborSharedData"), nullptr);
}

// Each operation, in order on one interface and the root, with what it must tell: an equal
// value, a present index or an absent key tells nothing.
TEST_F(MirrorEntitiesTest, OperationsTellOnlyChanges) {
  Kel::Ptr<Interface> const i = watched(3);
  IpAddrWithMask const a(IpAddr(0x0A000001), 24);
  Ip6AddrWithMask const a6(Ip6Addr("2001:db8::1"), 64);
  Orvan::EthAddr mac;
  // Any byte other than zero will do: a default address equals the one a new interface has, and
  // setting it would tell nothing.
  mac.byteIs(5, 0x42);
  // The steps build on each other and can't be reordered: "same name" is silent only because
  // "name" ran before it, and "by name replaced" needs the interface 4 that "new index" made.
  struct Step {
    char const* name;
    std::function<void()> op;
    std::vector<std::string> told;
  } const steps[] = {
      {"name", [&] { i->ifNameIs("v0"); }, {"ifName"}},
      {"same name", [&] { i->ifNameIs("v0"); }, {}},
      {"flags", [&] { i->flagsIs(0x1003); }, {"flags"}},
      {"same flags", [&] { i->flagsIs(0x1003); }, {}},
      {"mtu", [&] { i->mtuIs(1500); }, {"mtu"}},
      {"same mtu", [&] { i->mtuIs(1500); }, {}},
      {"mac", [&] { i->macAddrIs(mac); }, {"macAddr"}},
      {"same mac", [&] { i->macAddrIs(mac); }, {}},
      {"addr", [&] { i->addrIs(a, true); }, {"addr 10.0.0.1/24"}},
      {"same addr", [&] { i->addrIs(a, true); }, {}},
      {"addr6 and flags", [&] {
         // Addresses and their flags are two collections under the same key, so each call tells
         // its own change.
         i->addr6Is(a6, true);
         i->addr6flagsIs(a6, 0x80);
       },
       {"addr6 2001:db8::1/64", "addr6flags 2001:db8::1/64"}},
      {"same addr6 flags", [&] { i->addr6flagsIs(a6, 0x80); }, {}},
      {"changed addr6 flags", [&] { i->addr6flagsIs(a6, 0x40); }, {"addr6flags 2001:db8::1/64"}},
      {"absent addr", [&] { EXPECT_FALSE(i->addrDel(IpAddrWithMask(IpAddr(0x0A000001), 25))); }, {}},
      {"absent addr6flags", [&] { EXPECT_EQ(i->addr6flagsDel(Ip6AddrWithMask(Ip6Addr(), 0)), 0u); }, {}},
      {"addr del", [&] { EXPECT_TRUE(i->addrDel(a)); }, {"addr 10.0.0.1/24"}},
      {"present index", [&] { EXPECT_EQ(root_->interfaceIs(3), i); }, {}},
      {"new index", [&] { root_->interfaceIs(4); }, {"interface 4 in"}},
      {"by name", [&] { root_->interfaceByNameIs("v0", i); }, {"interfaceByName v0"}},
      {"same by name", [&] { root_->interfaceByNameIs("v0", i); }, {}},
      {"by name replaced", [&] { root_->interfaceByNameIs("v0", root_->interface(4)); }, {"interfaceByName v0"}},
      {"by name null", [&] { root_->interfaceByNameIs("v0", nullptr); }, {"interfaceByName v0"}},
      {"absent name null", [&] { root_->interfaceByNameIs("v9", nullptr); }, {}},
      {"absent index", [&] { EXPECT_EQ(root_->interfaceDel(9), nullptr); }, {}},
      {"addr6 all", [&] { i->addr6DelAll(); }, {"addr6 2001:db8::1/64"}},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.name);
    // Cleared for each step, so that told is the whole of what the step caused; one notification
    // too many fails as well as a missing one.
    log_.clear();
    s.op();
    EXPECT_EQ(log_, s.told);
  }
  // The name index has no say in the parent: the entry for i was replaced and removed above, yet i
  // still belongs to the root.
  EXPECT_EQ(i->parent(), root_.ptr());
  // Deleting all addresses left the flags alone: they went from 0x80 to 0x40 and are still found,
  // with a key built anew from the same address and length.
  EXPECT_EQ(i->addr6flags(Ip6AddrWithMask(Ip6Addr("2001:db8::1"), 64)), 0x40u);
}

// A by-name entry keeps a removed interface alive; the root's destruction removes every
// interface, each told, and then drops the name index silently.
TEST_F(MirrorEntitiesTest, ByNameEntryOutlivesItsInterface) {
  Kel::Ptr<Interface> i = root_->interfaceIs(3);
  root_->interfaceIs(5);
  root_->interfaceByNameIs("v0", i);
  // Kept only to compare identities once the reference in i is given up.
  Interface const* const raw = i.ptr();
  // From here the root's two indexes hold the interface, so what follows shows which of them keeps
  // it alive.
  i = nullptr;
  log_.clear();
  // The returned reference ends with this statement; after it the by-name entry is the only
  // holder.
  EXPECT_EQ(root_->interfaceDel(3).ptr(), raw);
  EXPECT_EQ(log_, (std::vector<std::string>{"interface 3 out"}));
  // An assertion that ends the test, since the next line would go through a null pointer.
  ASSERT_EQ(root_->interfaceByName("v0").ptr(), raw);
  EXPECT_EQ(root_->interfaceByName("v0")->parent(), nullptr);

  // These references let both interfaces be looked at after the root is gone.
  Kel::Ptr<Interface> const byName = root_->interfaceByName("v0");
  Kel::Ptr<Interface> const five = root_->interface(5);
  log_.clear();
  // Drops the last strong reference, as the watcher holds the root weakly, so the destruction runs
  // here.
  root_ = nullptr;
  // Interface 3 left earlier and isn't told again, and no line for the name v0 appears although
  // its entry was still there.
  EXPECT_EQ(log_, (std::vector<std::string>{"interface 5 out"}));
  EXPECT_EQ(five->parent(), nullptr);
  EXPECT_EQ(byName->ifIndex(), 3u);
}

// Counting notifiee of the shared data.
class SharedLog : public ArpNeighborSharedData::NotifieeConst {
 public:
  explicit SharedLog(ArpNeighborSharedData const* d) : NotifieeConst(d) {}
  void onMaxArpEntriesInNeighborDirByDeviceName() override { told.push_back("maxArp"); }
  void onNeighborDirNumArpEntry() override { told.push_back("numArp"); }
  void onNeighborDirNumArpRetryEntry() override { told.push_back("numArpRetry"); }
  void onMaybeDoProcessArpRetryList() override { told.push_back("wakeArp"); }
  void onMaxIp6NeighborEntriesInNeighborDirByDeviceName() override { told.push_back("maxIp6"); }
  void onNeighborDirNumIp6NeighborEntry() override { told.push_back("numIp6"); }
  void onNeighborDirNumIp6NeighborRetryEntry() override { told.push_back("numIp6Retry"); }
  void onMaybeDoProcessIp6NeighborRetryList() override { told.push_back("wakeIp6"); }
  void onResyncCount() override { told.push_back("resyncCount"); }
  std::vector<std::string> told;
};

// Counts wrap and tell only on a change; a wake-up rises only while an entry of its family
// waits somewhere.
TEST_F(MirrorEntitiesTest, SharedCountsAndWakeUps) {
  Kel::Ptr<ArpNeighborSharedData> const d = KernelNetworkInfo::arpNeighborSharedDataFactory();
  // Declared after the data it watches and so destroyed before it.
  Kel::Ptr<SharedLog> const log(new SharedLog(d.ptr()));
  EXPECT_EQ(d->maxArpEntriesInNeighborDirByDeviceName() + d->maxIp6NeighborEntriesInNeighborDirByDeviceName() +
                d->neighborDirNumArpEntry() + d->resyncCount(),
            0u);
  // The counts carry over from step to step: "arp wake" rises only because the step before it left
  // one ARP entry waiting, while the same call two steps earlier was ignored.
  struct Step {
    char const* name;
    std::function<U32()> op;  // the value it returns or leaves
    // Arithmetic is modulo 2^32: 2 - 3 leaves 0xFFFFFFFF, and 1 more leaves 0. Where a step adds
    // two results, the value is their sum: "ip6 entries" is 4 after the Inc plus 3 after the Dec,
    // so 7.
    U32 value;
    std::vector<std::string> told;
  } const steps[] = {
      {"cap", [&] { d->maxArpEntriesInNeighborDirByDeviceNameIs(10); return d->maxArpEntriesInNeighborDirByDeviceName(); }, 10, {"maxArp"}},
      {"same cap", [&] { d->maxArpEntriesInNeighborDirByDeviceNameIs(10); return 10u; }, 10, {}},
      {"ip6 cap", [&] { d->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(3); return 3u; }, 3, {"maxIp6"}},
      {"inc", [&] { return d->neighborDirNumArpEntryInc(2); }, 2, {"numArp"}},
      {"inc 0", [&] { return d->neighborDirNumArpEntryInc(0); }, 2, {}},
      {"dec wraps", [&] { return d->neighborDirNumArpEntryDec(3); }, 0xFFFFFFFF, {"numArp"}},
      {"inc wraps", [&] { return d->neighborDirNumArpEntryInc(1); }, 0, {"numArp"}},
      {"ip6 entries", [&] { return d->neighborDirNumIp6NeighborEntryInc(4) + d->neighborDirNumIp6NeighborEntryDec(1); }, 7, {"numIp6", "numIp6"}},
      {"arp wake, none waits", [&] { d->maybeDoProcessArpRetryListInc(1); return d->maybeDoProcessArpRetryList(); }, 0, {}},
      {"an arp entry waits", [&] { return d->neighborDirNumArpRetryEntryInc(1); }, 1, {"numArpRetry"}},
      {"arp wake", [&] { d->maybeDoProcessArpRetryListInc(1); return d->maybeDoProcessArpRetryList(); }, 1, {"wakeArp"}},
      {"ip6 wake, none waits", [&] { d->maybeDoProcessIp6NeighborRetryListInc(1); return d->maybeDoProcessIp6NeighborRetryList(); }, 0, {}},
      {"ip6 waits", [&] { return d->neighborDirNumIp6NeighborRetryEntryInc(2) + d->neighborDirNumIp6NeighborRetryEntryDec(1); }, 3, {"numIp6Retry", "numIp6Retry"}},
      {"ip6 wake", [&] { d->maybeDoProcessIp6NeighborRetryListInc(1); return d->maybeDoProcessIp6NeighborRetryList(); }, 1, {"wakeIp6"}},
      {"resync count", [&] { return d->resyncCountInc(1); }, 1, {"resyncCount"}},
  };
  for (auto const& s : steps) {
    SCOPED_TRACE(s.name);
    log->told.clear();
    EXPECT_EQ(s.op(), s.value);
    // Compared after the value, because the operation runs inside the check above.
    EXPECT_EQ(log->told, s.told);
  }
  // The trace shows the numbers as they were before the increment: one entry waits and the wake-up
  // counter is still 0. The ignored call had no entry waiting, so its numbers differ and the count
  // stays at 1.
  EXPECT_EQ(traces_->count("KernelNetworkInfo", 8,
                           "void KernelNetworkInfo::ArpNeighborSharedData::maybeDoProcessArpRetryListInc(U32)"
                           "  neighborDirNumArpRetryEntry 1, maybeDoProcessArpRetryList: 0"),
            1u);
}

TEST(ResyncStateTest, EqualityAndText) {
  // A default bookmark has an empty device name and the unspecified address of each family, as the
  // text below shows.
  ResyncState const none;
  EXPECT_EQ((std::ostringstream() << none).str(),
            "Value('KernelNetworkInfo::ResyncState', ** {'arpIntfStatusBookmark': '', 'arpEntryBookmark': "
            "0.0.0.0, 'neighEntryBookmark': ::})");
  // Only the device name stands in quotes; the addresses are written bare.
  EXPECT_EQ(valueToStrep(ResyncState("v0", IpAddr(0x0A000001), Ip6Addr("fe80::1"))),
            "Value('KernelNetworkInfo::ResyncState', ** {'arpIntfStatusBookmark': 'v0', 'arpEntryBookmark': "
            "10.0.0.1, 'neighEntryBookmark': fe80::1})");
  ResyncState const a("v0", IpAddr(0x0A000001), Ip6Addr("fe80::1"));
  // Apart from the equal and the default one, each case differs from a in a single field. The two
  // IPv6 cases differ at opposite ends of the address, fe80::2 in its last word and fe81::1 in its
  // first, so comparing just a part of it would be noticed.
  struct Case {
    char const* name;
    ResyncState other;
    bool equal;
  } const cases[] = {
      {"same", ResyncState("v0", IpAddr(0x0A000001), Ip6Addr("fe80::1")), true},
      {"device", ResyncState("v1", IpAddr(0x0A000001), Ip6Addr("fe80::1")), false},
      {"arp entry", ResyncState("v0", IpAddr(0x0A000002), Ip6Addr("fe80::1")), false},
      {"ip6 entry, last word", ResyncState("v0", IpAddr(0x0A000001), Ip6Addr("fe80::2")), false},
      {"ip6 entry, first word", ResyncState("v0", IpAddr(0x0A000001), Ip6Addr("fe81::1")), false},
      {"default", ResyncState(), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a == c.other, c.equal);
    // Checked besides ==, so that the two operators can't drift apart.
    EXPECT_EQ(a != c.other, !c.equal);
  }
}

TEST(RequestDumpStateTest, TextsAndConversions) {
  EXPECT_EQ(stringValue(Manager::rdsCouldSendNeighborRequest), "rdsCouldSendNeighborRequest");
  // A number that names no stage still gets a text, with the number in it, where the conversion
  // from a number throws for one such as 5.
  EXPECT_EQ(stringValue(Manager::RequestDumpState(7)), "Manager::RequestDumpState(7)");
  EXPECT_EQ((std::ostringstream() << Manager::rdsEnd).str(), "rdsEnd");
  EXPECT_EQ(Manager::RequestDumpStateInstance(3u), Manager::rdsCouldCleanup);
  EXPECT_EQ(Manager::RequestDumpStateInstance(Kel::String8("rdsStart")), Manager::rdsStart);
  try {
    Manager::RequestDumpStateInstance(5u);
    // Reached only if nothing was thrown; without it an accepted value would pass unnoticed.
    ADD_FAILURE() << "5 accepted";
  } catch (Kel::RangeException const& e) {
    // The message tells the two conversions apart: from a number it has the prefix Manager::, from
    // a name it hasn't.
    EXPECT_EQ(e.message(), "Manager::RequestDumpState");
  }
  // Names must match exactly: another case, a trailing space and an empty name are all refused,
  // not mapped to a default stage.
  for (char const* name : {"rdsend", "RDSEND", "rdsEnd ", ""}) {
    SCOPED_TRACE(name);
    try {
      Manager::RequestDumpStateInstance(Kel::String8(name));
      ADD_FAILURE() << "accepted";
    } catch (Kel::RangeException const& e) {
      EXPECT_EQ(e.message(), "RequestDumpState");
    }
  }
}

}  // namespace
