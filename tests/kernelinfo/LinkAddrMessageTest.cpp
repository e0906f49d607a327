// The link and address handlers and the interface and by-name sweep on crafted messages: each
// message in a heap buffer of exactly its length, to a Manager without sockets (its namespace
// is missing), so that nothing but the test writes its mirror.
#include "LinkAddrTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using MirrorTest::addr;
using MirrorTest::Attr;
using MirrorTest::delLink;
using MirrorTest::describe;
using MirrorTest::describeShadow;
using MirrorTest::Held;
using MirrorTest::ifName;
using MirrorTest::ip4;
using MirrorTest::ip6;
using MirrorTest::mac;
using MirrorTest::Manager;
using MirrorTest::newLink;
using MirrorTest::Reader;
using MirrorTest::text;
using MirrorTest::u32;

// Naming a namespace that does not exist makes each resync the Manager tries fail at once, so no
// kernel message can mix with the crafted ones and the expected texts can be exact.
constexpr char missingNs[] = "orvmir-nosuchns";
// IFF_UP is 0x1, IFF_BROADCAST 0x2, IFF_RUNNING 0x40 and IFF_MULTICAST 0x1000. Their sum is what
// the link cases expect back as flags=0x1043.
constexpr U32 up = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043

// The flags go into the message's fixed header, where they have 8 bits. A wider flag such as
// IFA_F_NOPREFIXROUTE (0x200) does not fit here and has to travel in an IFA_FLAGS attribute, as
// one address case does.
std::string newAddr(U8 family, U32 index, U8 prefixLen, U8 flags, std::vector<Attr> const& list) {
  return addr(RTM_NEWADDR, family, index, prefixLen, flags, list);
}
// A deletion carries flags 0, which is why the expected RTM_DELADDR lines end in "flags 0x0".
// Index and prefix length still matter: together with the address they say which entry goes.
std::string delAddr(U8 family, U32 index, U8 prefixLen, std::vector<Attr> const& list) {
  return addr(RTM_DELADDR, family, index, prefixLen, 0, list);
}

class LinkAddrMessageTest : public MirrorTest::MirrorFixture {
 protected:
  // A skip in the base SetUp returns only from that function, so it is asked for here. Otherwise
  // fresh() would go on to build a Manager on a fixture that was not set up.
  void SetUp() override {
    MirrorFixture::SetUp();
    if (!IsSkipped()) fresh();
  }
  // The reader is built on root_ and the injector on *mgr_, so both are released before the base
  // fixture's teardown runs.
  void TearDown() override {
    reader_ = nullptr;
    pair_ = nullptr;
    MirrorFixture::TearDown();
  }
  // A new Manager mirroring the address families asked for, and a reader of its root.
  void fresh(bool ip = true, bool ip6 = true) {
    // fresh() may be called many times in one test, once per case. The reader and injector of the
    // previous Manager are dropped first, so that neither is still attached when make() sets up
    // the next one.
    reader_ = nullptr;
    pair_ = nullptr;
    make(missingNs);
    // Switching an address family on starts a resync. The family left off is the one whose address
    // messages the handler later skips, which the cases "ipInfo alone" and "ip6Info alone" depend
    // on.
    mgr_->ipInfoIs(ip);
    mgr_->ip6InfoIs(ip6);
    // Their resyncs failed at once: no namespace.
    mgr_->resyncInProgressIs(false);
    // The failed attempts leave resync state and a scheduled retry behind. Both are cleared, or
    // the first messages would be handled as part of a resync and resyncScheduled() would be true
    // before any case had run.
    KernelNetworkInfo::clearResyncState(mgr_);
    mgr_->resyncHelperSm()->doCancelScheduledResync();
    reader_ = new Reader(root_);
    quiet();
  }
  // Forgets what the test has observed so far: a pending resync, the reader's log, the traces and
  // the ring. The mirror and the resync-in-progress flag are left as they are, so a test sets up
  // its state, calls this, and then sees only the effects of what follows.
  void quiet() {
    mgr_->resyncHelperSm()->doCancelScheduledResync();
    reader_->clear();
    traces_->clear();
    flikker_->clear();
  }
  // Calls the handler directly, with no socket in between. The default len takes the whole
  // message; a smaller one cuts it there, so that a read past the end leaves the heap buffer and
  // ASan can report it.
  void deliver(std::string const& m, size_t len = std::string::npos) {
    Held const h(m, len);
    mgr_->handleNetlinkMessage(h.msg());
  }
  // Delivers the messages one by one in their order, each in its own buffer. An empty list does
  // nothing, which is how a case without earlier messages starts from an empty mirror.
  void deliver(std::vector<std::string> const& ms) {
    for (auto const& m : ms) deliver(m);
  }
  // The state machine's earliest clock time is infinity while nothing is scheduled, so any finite
  // time means that a resync is pending.
  bool resyncScheduled() const { return mgr_->resyncHelperSm()->resyncClockTimeMin() < Kel::infinity; }
  std::string mirror() const { return describe(*root_); }

  Kel::Ptr<Reader> reader_;
  // Set only by the tests that need the Manager to have a descriptor; the others leave it null and
  // use deliver().
  std::unique_ptr<MirrorTest::Injector> pair_;
};

// One case: messages delivered before (outside a resync, then forgotten), whether a resync
// runs, the messages of the case, and what the mirror holds and told afterwards.
struct Case {
  char const* name;
  // These run with no resync in progress, so they fill the live root and leave the shadow empty.
  // What they cause to be logged or scheduled is wiped by quiet() before the messages of the case.
  std::vector<std::string> before;
  bool resync;
  std::vector<std::string> messages;
  // The live root as describe() writes it: interfaces by index, joined by "; ", then a bar and the
  // by-name entries. "3 A; 5 B | A=3 B=5" is two named interfaces with their entries; "-" stands
  // for an interface that has no name yet, and " |" is an empty root.
  char const* root;
  // The same notation for the shadow indexes, which collect what a resync's dump reports. Outside
  // a resync they stay empty, hence " |" in those cases.
  char const* shadow;
  // The reader's notifications in order: "+5" and "-5" for interface 5 added and removed, "5:mtu"
  // for one of its attributes, "n:v0" for a change of the by-name entry v0, whether set or
  // removed. The order is part of the check: in "n:v0 -5" the name entry goes before its
  // interface.
  char const* told;
  U32 level1;  // level-1 traces
  // Whether a resync is pending on the clock once the messages are handled.
  bool scheduled;
};

// Checks how link messages change the interfaces and the by-name index together. An entry belongs
// to the interface that claimed the name last, so renaming or deleting an interface removes the
// entry only if it still points at that interface; otherwise the present holder would lose its
// name.
TEST_F(LinkAddrMessageTest, LinkMessages) {
  std::string const mtu9000 = "mtu=9000 mac=02:00:00:00:00:05";
  // The duplicate name, traced: 3 holds B and a message gives 5 the name B with an MTU and a MAC.
  // The entry moves to 5, told as "n:B" twice. Outside a resync the handler then traces at level
  // 1, schedules a resync and leaves MTU and MAC unapplied. During a resync it goes on, since the
  // running dump will settle who owns the name, and both values are stored.
  Case const cases[] = {
      {"a new index: its flags, then the attributes in their order",
       {},
       false,
       {newLink(5, {ifName("v0"), u32(IFLA_MTU, 1500), mac(5)}, up)},
       "5 v0 flags=0x1043 mtu=1500 mac=02:00:00:00:00:05 | v0=5",
       " |",
       "+5 5:flags 5:name n:v0 5:mtu 5:mac",
       0,
       false},
      {"the same in another order",
       {},
       false,
       {newLink(5, {mac(5), u32(IFLA_MTU, 1500), ifName("v0")}, up)},
       "5 v0 flags=0x1043 mtu=1500 mac=02:00:00:00:00:05 | v0=5",
       " |",
       "+5 5:flags 5:mac 5:mtu 5:name n:v0",
       0,
       false},
      {"the name it has, with its entry: nothing", {newLink(5, {ifName("v0")})}, false,
       {newLink(5, {ifName("v0")})}, "5 v0 | v0=5", " |", "", 0, false},
      {"the name it has, its entry gone with another interface: put back",
       {newLink(5, {ifName("v0")}), newLink(3, {ifName("v0")}), newLink(3, {ifName("v1")})},
       false,
       {newLink(5, {ifName("v0")})},
       "3 v1; 5 v0 | v0=5 v1=3",
       " |",
       "n:v0",
       0,
       false},
      {"a rename, the old entry on the interface", {newLink(5, {ifName("A")})}, false, {newLink(5, {ifName("B")})},
       "5 B | B=5", " |", "n:A 5:name n:B", 0, false},
      {"a rename, the old entry on another interface",
       {newLink(5, {ifName("A")}), newLink(3, {ifName("A")})},
       false,
       {newLink(5, {ifName("B")})},
       "3 A; 5 B | A=3 B=5",
       " |",
       "5:name n:B",
       0,
       false},
      {"a name another index holds: moved, reported, the rest skipped",
       {newLink(3, {ifName("B")})},
       false,
       {newLink(5, {ifName("B"), u32(IFLA_MTU, 9000), mac(5)})},
       "3 B; 5 B | B=5",
       " |",
       "+5 5:name n:B n:B",
       1,
       true},
      {"the same during a resync: moved, recorded, the rest applied",
       {newLink(3, {ifName("B")})},
       true,
       {newLink(5, {ifName("B"), u32(IFLA_MTU, 9000), mac(5)})},
       "3 B; 5 B mtu=9000 mac=02:00:00:00:00:05 | B=5",
       "5 - | B=5",
       "+5 5:name n:B n:B 5:mtu 5:mac",
       0,
       false},
      {"types 20 and above, or flagged, are unrecognized",
       {},
       false,
       {newLink(5, {{20, "x"}, {IFLA_IFNAME | NLA_F_NESTED, std::string("v9\0", 3)}, ifName("v0"), {0xFFFF, ""}})},
       "5 v0 | v0=5",
       " |",
       "+5 5:name n:v0",
       3,
       false},
      {"the attributes only traced change nothing",
       {},
       false,
       {newLink(5, {{IFLA_UNSPEC, ""}, mac(9, IFLA_BROADCAST), u32(IFLA_LINK, 2), text(IFLA_QDISC, "noqueue"),
                    {IFLA_STATS, std::string(96, '\0')}, u32(IFLA_TXQLEN, 1000), {IFLA_OPERSTATE, "\x06"},
                    {IFLA_LINKMODE, std::string(1, '\0')}, {IFLA_LINKINFO, ""}, u32(IFLA_NET_NS_PID, 1)})},
       "5 - |",
       " |",
       "+5",
       0,
       false},
      {"an empty name is skipped, the rest applied", {newLink(5, {ifName("v0")})}, false,
       {newLink(5, {ifName(""), u32(IFLA_MTU, 1400)})}, "5 v0 mtu=1400 | v0=5", " |", "5:mtu", 1, false},
      {"RTM_DELLINK of an index not held: nothing", {newLink(5, {ifName("v0")})}, false, {delLink(7)}, "5 v0 | v0=5",
       " |", "", 0, false},
      {"RTM_DELLINK of a named interface", {newLink(5, {ifName("v0")})}, false, {delLink(5)}, " |", " |",
       "n:v0 -5", 0, false},
      {"RTM_DELLINK of an unnamed interface", {newLink(5), newLink(6, {ifName("v0")})}, false, {delLink(5)},
       "6 v0 | v0=6", " |", "-5", 0, false},
      {"RTM_DELLINK of a name another interface holds now: its entry stays",
       {newLink(3, {ifName("B")}), newLink(5, {ifName("B")})},
       false,
       {delLink(3)},
       "5 B | B=5",
       " |",
       "-3",
       0,
       false},
      {"RTM_DELLINK during a resync: from the shadow too",
       {},
       true,
       {newLink(5, {ifName("v0")}), newLink(6, {ifName("v1")}), delLink(5)},
       "6 v1 | v1=6",
       "6 - | v1=6",
       "+5 5:name n:v0 +6 6:name n:v1 n:v0 -5",
       0,
       false},
      {"RTM_NEWLINK during a resync: a fresh placeholder",
       {},
       true,
       {newAddr(AF_INET, 5, 24, 0, {ip4(IFA_LOCAL, "10.0.0.5")}), newLink(5, {ifName("v0")})},
       "5 v0 10.0.0.5/24 | v0=5",
       "5 - | v0=5",
       "+5 5:addr 5:name n:v0",
       0,
       false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Manager for each case keeps interfaces, names and pending resyncs of one case out of
    // the next.
    fresh();
    deliver(c.before);
    // Set after the earlier messages and before those of the case. Set sooner, the earlier
    // messages would enter the shadow too and count as confirmed by the dump.
    mgr_->resyncInProgressIs(c.resync);
    quiet();
    deliver(c.messages);
    EXPECT_EQ(mirror(), c.root);
    EXPECT_EQ(describeShadow(*mgr_), c.shadow);
    EXPECT_EQ(reader_->log(), c.told);
    EXPECT_EQ(traced(1), c.level1);
    EXPECT_EQ(resyncScheduled(), c.scheduled);
  }
}

// The report of a name that two indexes claim, in the trace and the ring; a later claim
// postpones the resync.
TEST_F(LinkAddrMessageTest, DuplicateNameReport) {
  // Index 4 gets a name of its own, so that its later claim on v0 is a rename with a non-empty
  // oldIfName, while the claim of 5 comes from an interface that had no name.
  deliver({newLink(3, {ifName("v0")}), newLink(4, {ifName("v1")})});
  quiet();
  deliver(newLink(5, {ifName("v0")}));
  EXPECT_EQ(traced(1, "Unexpectedly found the same interface name again ifName='v0' oldIfName='' ifIndex='5' "
                      "existingInterface.ifIndex='3'"),
            1u);
  std::vector<Flikker::Record> const ring = flikker_->records(1);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].text,
            "Unexpectedly found the same interface name again ifName='v0' oldIfName='' ifIndex='5' "
            "existingInterface.ifIndex='3'");
  // The ring keeps the values beside the formatted text, with their types: names as text, indexes
  // as U32. A change of an argument's type fails here even if the text reads the same.
  EXPECT_EQ(ring[0].args, (std::vector<Flikker::Arg>{"v0", "", U32(5), U32(3)}));
  double const first = mgr_->resyncHelperSm()->resyncClockTimeMin();
  // The resync is due 3 seconds after the claim. Manual time stands still between the two calls,
  // so the doubles can be compared exactly.
  EXPECT_EQ(first, Kel::now() + 3.0);
  KelTest::ManualTime::set(Kel::now() + 1.0);
  deliver(newLink(4, {ifName("v0")}));  // a rename onto a name 5 holds
  EXPECT_EQ(traced(1, "Unexpectedly found the same interface name again ifName='v0' oldIfName='v1' ifIndex='4' "
                      "existingInterface.ifIndex='5'"),
            1u);
  // The second claim comes one second later and sets the delay anew: a first claim at T gives T+3,
  // the one at T+1 moves it to T+4.
  EXPECT_EQ(mgr_->resyncHelperSm()->resyncClockTimeMin(), first + 1.0);
  // All three interfaces keep the name v0, but there is one by-name entry, and it points at the
  // last claimant. The entry v1 went when 4 was renamed.
  EXPECT_EQ(mirror(), "3 v0; 4 v0; 5 v0 | v0=4");
}

// A line that the facility and the ring say alike is written by one call: the facility's lines
// and the ring's records read the same, in the same order, once each. A sweep case runs a
// cleanup turn after the messages, which stand for the dump of a resync.
TEST_F(LinkAddrMessageTest, LinesSaidAlikeReadTheSameInFacilityAndRing) {
  // This local Case hides the one at namespace scope; it compares written lines and not the
  // mirror.
  struct Case {
    char const* name;
    std::vector<std::string> before;
    // When set, the messages are delivered as a resync's dump and a cleanup turn follows them.
    bool sweep;
    std::vector<std::string> messages;
    // Each element gives a trace level, the text that selects the lines of interest at that level,
    // and the full lines expected, in order.
    std::vector<MirrorTest::SaidAlike> lines;
  };
  Case const cases[] = {
      {"a new link, its flags in hexadecimal",
       {},
       false,
       {newLink(5, {ifName("v0")}, up)},
       {{8, "RTM_NEWLINK", {"RTM_NEWLINK for index 5 with type 1, flags 0x1043"}}}},
      {"a deleted link, by index and by name",
       {newLink(5, {ifName("v0")})},
       false,
       {delLink(5)},
       {{4, "RTM_DELLINK", {"RTM_DELLINK for index 5", "RTM_DELLINK for ifName v0"}}}},
      {"a name another index holds",
       {newLink(3, {ifName("v0")})},
       false,
       {newLink(5, {ifName("v0")})},
       {{1, "Unexpectedly",
         {"Unexpectedly found the same interface name again ifName='v0' oldIfName='' ifIndex='5' "
          "existingInterface.ifIndex='3'"}}}},
      {"addresses, added and deleted on an unknown index",
       {},
       false,
       {newAddr(AF_INET6, 7, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::1")}),
        delAddr(AF_INET, 9, 24, {ip4(IFA_LOCAL, "10.1.2.3")})},
       {{8, "RTM_", {"RTM_NEWADDR for index 7, prefixlen 64, family 10, flags 0x80",
                     "RTM_DELADDR for index 9, prefixlen 24, family 2, flags 0x0"}},
        {1, "Interface not found", {"Interface not found, ignoring RTM_DELADDR"}}}},
      {"a sweep of what the dump did not confirm",
       {newLink(3, {ifName("a")}), newLink(5, {ifName("c")}), newAddr(AF_INET, 3, 24, 0, {ip4(IFA_LOCAL, "10.0.0.4")}),
        newAddr(AF_INET6, 3, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::4")})},
       true,
       {newLink(3, {ifName("a")})},
       {{1, "removing ", {"removing interface for 5", "removing interfaceByName entry for c"}},
        {5, "removing address ", {"removing address 10.0.0.4/24 from 3"}},
        {7, "removing address ", {"removing address 2001:db8::4/64from3"}},
        {3, "doCleanupOldState: starting", {"doCleanupOldState: starting: resyncAttempts() 2"}}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    deliver(c.before);
    if (c.sweep) mgr_->resyncInProgressIs(true);
    quiet();
    deliver(c.messages);
    if (c.sweep) {
      // No dump runs here, so the state a finished dump would leave is set by hand. The cleanup
      // turn is then called directly and needs no event loop.
      mgr_->requestDumpStateIs(Manager::rdsCouldCleanup);
      mgr_->doCleanupOldState();
    }
    expectSaidAlike(c.lines);
  }
}

// The traces and ring records of the link handlers, with their values.
TEST_F(LinkAddrMessageTest, LinkRecords) {
  // One interface is created, renamed and deleted, so each line can show where its values come
  // from. delLink() is given only an index, so the name in the deletion line, v1, is the one the
  // mirror held after the rename.
  deliver(newLink(5, {ifName("v0"), mac(0xab)}, 0x1043));
  deliver(newLink(5, {ifName("v1")}));
  deliver(delLink(5));
  EXPECT_EQ(traced(8, "RTM_NEWLINK for index 5 with type 1, flags 0x1043"), 1u);
  EXPECT_EQ(traced(8, "IFLA_ADDRESS: 02:00:00:00:00:ab"), 1u);
  EXPECT_EQ(traced(8, "oldIfName=v0"), 1u);
  EXPECT_EQ(traced(4, "RTM_DELLINK for ifName v1"), 1u);
  // The ring's address record has no colon after IFLA_ADDRESS while the trace has one, so the two
  // are checked apart here and are not among the lines said alike.
  EXPECT_EQ(flikker_->texts(8),
            (std::vector<Kel::String8>{"RTM_NEWLINK for index 5 with type 1, flags 0x1043",
                                       "IFLA_IFNAME for ifName v0 oldIfName was ", "IFLA_ADDRESS 02:00:00:00:00:ab",
                                       "RTM_NEWLINK for index 5 with type 1, flags 0x0",
                                       "IFLA_IFNAME for ifName v1 oldIfName was v0"}));
  EXPECT_EQ(flikker_->texts(4),
            (std::vector<Kel::String8>{"RTM_DELLINK for index 5", "RTM_DELLINK for ifName v1"}));
  // The interface index in a link header is a signed int, so it is recorded as S32. The address
  // header has an unsigned index, and the address records hold U32.
  EXPECT_EQ(flikker_->records(4)[0].args, (std::vector<Flikker::Arg>{S32(5)}));
}

// Checks which attribute supplies the address for each family: IFA_LOCAL for IPv4, because
// IFA_ADDRESS is the peer on a point-to-point link, and IFA_ADDRESS for IPv6. An RTM_NEWADDR may
// create the interface it names; an RTM_DELADDR never does.
TEST_F(LinkAddrMessageTest, AddrMessages) {
  struct AddrCase {
    char const* name;
    bool ip, ip6;
    // The common part of the case. Its own name is left empty, because the trace scope uses the
    // name of the AddrCase.
    Case c;
    U32 skipped;  // "Skipping unknown address message"
  };
  char const* const a6 = "2001:db8::1";
  AddrCase const cases[] = {
      {"IPv4: IFA_LOCAL kept once, on an interface the message makes",
       true,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET, 7, 24, IFA_F_PERMANENT,
                 {ip4(IFA_ADDRESS, "10.1.2.3"), ip4(IFA_LOCAL, "10.1.2.3"), text(IFA_LABEL, "v0"),
                  ip4(IFA_BROADCAST, "10.1.2.255")})},
        "7 - 10.1.2.3/24 |",
        " |",
        "+7 7:addr",
        0,
        false},
       0},
      {"IPv4 point-to-point: the local end, not the peer",
       true,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET, 7, 32, 0, {ip4(IFA_LOCAL, "10.0.0.1"), ip4(IFA_ADDRESS, "10.0.0.2")})},
        "7 - 10.0.0.1/32 |",
        " |",
        "+7 7:addr",
        0,
        false},
       0},
      {"IPv4 RTM_DELADDR",
       true,
       true,
       {"",
        {newAddr(AF_INET, 7, 24, 0, {ip4(IFA_LOCAL, "10.1.2.3")}), newAddr(AF_INET, 7, 24, 0, {ip4(IFA_LOCAL, "10.1.2.4")})},
        false,
        {delAddr(AF_INET, 7, 24, {ip4(IFA_LOCAL, "10.1.2.3")}), delAddr(AF_INET, 7, 16, {ip4(IFA_LOCAL, "10.1.2.4")})},
        "7 - 10.1.2.4/24 |",
        " |",
        "7:addr",
        0,
        false},
       0},
      {"IPv6: the address with its flags, replaced by a later message",
       true,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET6, 7, 64, IFA_F_PERMANENT, {ip6(IFA_ADDRESS, a6)}),
         newAddr(AF_INET6, 7, 64, IFA_F_DEPRECATED, {ip6(IFA_ADDRESS, a6)})},
        "7 - 2001:db8::1/64 2001:db8::1/64=0x20 |",
        " |",
        "+7 7:addr6 7:addr6flags 7:addr6flags",
        0,
        false},
       0},
      {"IPv6 RTM_DELADDR: the address and its flags",
       true,
       true,
       {"",
        {newAddr(AF_INET6, 7, 64, IFA_F_PERMANENT, {ip6(IFA_ADDRESS, a6)})},
        false,
        {delAddr(AF_INET6, 7, 64, {ip6(IFA_ADDRESS, a6)})},
        "7 - |",
        " |",
        "7:addr6 7:addr6flags",
        0,
        false},
       0},
      {"RTM_DELADDR of an index not held: nothing made",
       true,
       true,
       {"", {}, false, {delAddr(AF_INET, 9, 24, {ip4(IFA_LOCAL, "10.1.2.3")}), delAddr(AF_INET6, 9, 64, {ip6(IFA_ADDRESS, a6)})},
        " |", " |", "", 2, false},
       0},
      {"during a resync: a shadow interface without flags, none for a deletion",
       true,
       true,
       {"",
        {newAddr(AF_INET, 8, 24, 0, {ip4(IFA_LOCAL, "10.8.8.8")})},
        true,
        {newAddr(AF_INET6, 9, 64, IFA_F_PERMANENT, {ip6(IFA_ADDRESS, a6)}),
         delAddr(AF_INET, 8, 24, {ip4(IFA_LOCAL, "10.8.8.8")})},
        "8 -; 9 - 2001:db8::1/64 2001:db8::1/64=0x80 |",
        "9 - 2001:db8::1/64 |",
        "+9 9:addr6 9:addr6flags 8:addr",
        0,
        false},
       0},
      {"IFA_FLAGS is unrecognized; the header's flags are kept",
       true,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET6, 7, 64, IFA_F_PERMANENT,
                 {ip6(IFA_ADDRESS, a6), u32(IFA_FLAGS, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE),
                  {IFA_CACHEINFO, std::string(sizeof(ifa_cacheinfo), '\0')}})},
        "7 - 2001:db8::1/64 2001:db8::1/64=0x80 |",
        " |",
        "+7 7:addr6 7:addr6flags",
        1,
        false},
       0},
      {"IPv6 attributes only traced, and type 0",
       true,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET6, 7, 64, 0,
                 {ip6(IFA_LOCAL, a6), ip6(IFA_BROADCAST, a6), ip6(IFA_ANYCAST, a6), ip6(IFA_MULTICAST, a6),
                  text(IFA_LABEL, "v0"), {IFA_UNSPEC, ""}})},
        "7 - |",
        " |",
        "+7",
        1,
        false},
       0},
      {"another family: skipped",
       true,
       true,
       {"", {}, false, {newAddr(AF_PACKET, 7, 24, 0, {ip4(IFA_LOCAL, "10.1.2.3")})}, " |", " |", "", 0, false},
       1},
      {"ipInfo alone: the IPv6 addresses are not stored",
       true,
       false,
       {"",
        {},
        false,
        {newAddr(AF_INET6, 7, 64, 0, {ip6(IFA_ADDRESS, a6)}), newAddr(AF_INET, 7, 24, 0, {ip4(IFA_LOCAL, "10.1.2.3")})},
        "7 - 10.1.2.3/24 |",
        " |",
        "+7 7:addr",
        0,
        false},
       1},
      {"ip6Info alone: the IPv4 addresses are not stored",
       false,
       true,
       {"",
        {},
        false,
        {newAddr(AF_INET6, 7, 64, 0, {ip6(IFA_ADDRESS, a6)}), delAddr(AF_INET, 7, 24, {ip4(IFA_LOCAL, "10.1.2.3")})},
        "7 - 2001:db8::1/64 2001:db8::1/64=0x0 |",
        " |",
        "+7 7:addr6 7:addr6flags",
        0,
        false},
       1},
  };
  for (AddrCase const& a : cases) {
    SCOPED_TRACE(a.name);
    fresh(a.ip, a.ip6);
    deliver(a.c.before);
    mgr_->resyncInProgressIs(a.c.resync);
    quiet();
    deliver(a.c.messages);
    EXPECT_EQ(mirror(), a.c.root);
    EXPECT_EQ(describeShadow(*mgr_), a.c.shadow);
    EXPECT_EQ(reader_->log(), a.c.told);
    EXPECT_EQ(traced(1), a.c.level1);
    EXPECT_EQ(traced(8, "Skipping unknown address message"), a.skipped);
  }
}

// The traces and ring records of the address handler.
TEST_F(LinkAddrMessageTest, AddrRecords) {
  deliver(newAddr(AF_INET6, 7, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::1")}));
  // Index 9 was never created. The header line is recorded at level 8 before the interface is
  // looked up, so this message leaves a level-8 record as well as the level-1 line saying it was
  // ignored.
  deliver(delAddr(AF_INET, 9, 24, {ip4(IFA_LOCAL, "10.1.2.3")}));
  EXPECT_EQ(traced(8, "RTM_NEWADDR for index 7, prefixlen 64, family 10, flags 0x80"), 1u);
  EXPECT_EQ(traced(9, "IFA_ADDRESS 2001:db8::1/64"), 1u);
  EXPECT_EQ(traced(1, "Interface not found, ignoring RTM_DELADDR"), 1u);
  EXPECT_EQ(flikker_->texts(8), (std::vector<Kel::String8>{"RTM_NEWADDR for index 7, prefixlen 64, family 10, flags 0x80",
                                                           "RTM_DELADDR for index 9, prefixlen 24, family 2, flags 0x0"}));
  EXPECT_EQ(flikker_->records(8)[0].args,
            (std::vector<Flikker::Arg>{"RTM_NEWADDR", U32(7), U32(64), U32(AF_INET6), U32(0x80)}));
  EXPECT_EQ(flikker_->texts(1), (std::vector<Kel::String8>{"Interface not found, ignoring RTM_DELADDR"}));
}

// Every fixed header and every attribute the handlers read, cut short: nothing is read past
// the message (ASan would tell), a message shorter than its headers changes nothing, and an
// attribute shorter than its value is not applied.
TEST_F(LinkAddrMessageTest, CutShortMessagesReadNothingOutside) {
  std::string const base = "5 v0 mtu=1500 mac=02:00:00:00:00:05 10.0.0.5/24 2001:db8::5/64 2001:db8::5/64=0x80 | v0=5";
  // Rebuilds the Manager and the known mirror before every cut, because a cut message may still
  // apply its whole attributes and would otherwise change the starting point of the next one.
  auto const baseline = [&] {
    fresh();
    deliver({newLink(5, {ifName("v0"), u32(IFLA_MTU, 1500), mac(5)}),
             newAddr(AF_INET, 5, 24, 0, {ip4(IFA_LOCAL, "10.0.0.5")}),
             newAddr(AF_INET6, 5, 64, IFA_F_PERMANENT, {ip6(IFA_ADDRESS, "2001:db8::5")})});
    ASSERT_EQ(mirror(), base);
    quiet();
  };
  // Whole messages cut anywhere after the netlink header.
  std::string const full[] = {
      newLink(5, {ifName("v1"), u32(IFLA_MTU, 9000), mac(6), u32(IFLA_LINK, 2), {IFLA_OPERSTATE, "\x06"}}),
      delLink(5),
      newAddr(AF_INET, 5, 24, 0, {ip4(IFA_ADDRESS, "10.0.0.6"), ip4(IFA_LOCAL, "10.0.0.6"), text(IFA_LABEL, "v1")}),
      newAddr(AF_INET6, 5, 64, 0, {ip6(IFA_LOCAL, "2001:db8::6"), ip6(IFA_ADDRESS, "2001:db8::6")}),
  };
  for (std::string const& m : full) {
    // Starts at 16 bytes, a bare netlink header, and stops one byte short of the whole message.
    for (size_t len = sizeof(nlmsghdr); len < m.size(); ++len) {
      SCOPED_TRACE(testing::Message() << "type " << Held(m).msg()->nlmsg_type << ", " << len << " bytes");
      baseline();
      deliver(m, len);
      // The link types, 16 and 17, are below the address types, 20 and 21, so one comparison tells
      // which fixed header follows.
      bool const link = Held(m).msg()->nlmsg_type <= RTM_DELLINK;
      // A link message needs 16 + 16 = 32 bytes and an address message 16 + 8 = 24. Below that
      // nothing may change and one line reports it. Longer cuts are run only for their reads:
      // attributes that are still whole may be applied, so the mirror is not compared.
      if (len < (link ? NLMSG_LENGTH(sizeof(ifinfomsg)) : NLMSG_LENGTH(sizeof(ifaddrmsg)))) {
        EXPECT_EQ(mirror(), base);
        EXPECT_EQ(traced(1, link ? "Ignoring a link message of " : "Ignoring an address message of "), 1u);
      }
    }
  }
  // One attribute cut short, the message ending where it does.
  struct Short {
    Attr attr;
    bool link;
    U32 level;  // of its trace
  } const attrs[] = {
      {mac(6), true, 8},
      {mac(6, IFLA_BROADCAST), true, 8},
      {u32(IFLA_MTU, 9000), true, 1},
      {u32(IFLA_LINK, 2), true, 1},
      {u32(IFLA_TXQLEN, 10), true, 1},
      {{IFLA_OPERSTATE, "\x06"}, true, 1},
      {{IFLA_LINKMODE, "\x01"}, true, 1},
      {ip4(IFA_LOCAL, "10.0.0.6"), false, 1},
      {ip6(IFA_ADDRESS, "2001:db8::6"), false, 1},
  };
  for (Short const& s : attrs) {
    // Tries each length from no payload up to one byte less than the full value.
    for (size_t n = 0; n < s.attr.payload.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "attribute " << s.attr.type << " of " << n << " bytes");
      baseline();
      Attr const cut{s.attr.type, s.attr.payload.substr(0, n)};
      // The payload's full size picks the family: 16 bytes is an IPv6 address, 4 bytes an IPv4
      // one.
      std::string const m = s.link ? newLink(5, {cut}) : newAddr(s.attr.payload.size() == 16 ? AF_INET6 : AF_INET, 5,
                                                                  24, 0, {cut});
      // Removes the padding after the cut attribute, so that the buffer ends with its last payload
      // byte. For a MAC cut to 5 bytes, RTA_ALIGN(5) is 8 and 3 bytes are dropped. With the
      // padding left in, a read past the payload could go unnoticed.
      deliver(m, m.size() - (RTA_ALIGN(n) - n));
      EXPECT_EQ(mirror(), base);
      // "IF" begins both the IFLA_ and the IFA_ names, so one search serves link and address
      // attributes.
      EXPECT_EQ(traced(s.level, "IF"), 1u);
    }
  }
  // Texts without their NUL end at the attribute's end.
  baseline();
  // The length is 32 + 7 = 39 bytes: the headers, 4 bytes of attribute header and "abc". The
  // padding byte, which could pass for a terminating NUL, is left out. The address message below
  // ends the same way at 24 + 7 = 31.
  deliver(newLink(5, {{IFLA_IFNAME, "abc"}}), NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_LENGTH(3));
  deliver(newAddr(AF_INET, 5, 24, 0, {{IFA_LABEL, "abc"}}), NLMSG_LENGTH(sizeof(ifaddrmsg)) + RTA_LENGTH(3));
  EXPECT_EQ(traced(9, "IFA_LABEL abc"), 1u);
  EXPECT_EQ(root_->interface(5)->ifName(), "abc");
}

// A reader's reactor that starts a resync inside a handler: the handler stops at once, and so
// does the receive call (the other messages of the datagram are left alone).
TEST_F(LinkAddrMessageTest, ResyncStartedByAReaderEndsTheCall) {
  pair_ = std::make_unique<MirrorTest::Injector>(*mgr_);
  reader_->onRoot = [&](U32 index) {
    if (index == 5) mgr_->doTriggerResync();
  };
  // Both messages travel in one datagram, so the second is already received when the reader reacts
  // to the first.
  ASSERT_TRUE(pair_->send(newLink(5, {ifName("v0")}) + newLink(6, {ifName("v1")})));
  EXPECT_FALSE(mgr_->doServiceNetlinkFdOnce());
  // The reader is told of interface 5 as soon as it exists, before its name is applied. The
  // handler stops at that point, so 5 stays unnamed and 6 is never made.
  EXPECT_EQ(mirror(), "5 - |");
  // The resync gave up the descriptor and, with the namespace missing, could not open another.
  // That is why the receive call ends on the "descriptor was unset" path checked below and not on
  // the one for a resync that started with a new socket.
  EXPECT_EQ(readFd(), -1);
  EXPECT_EQ(traced(3, "a resync started while a message was handled"), 0u);
  EXPECT_EQ(traced(3, "netlink descriptor was unset"), 1u);
}

// The sweep of the interfaces, their addresses and the by-name index after a resync's dump.
TEST_F(LinkAddrMessageTest, SweepRemovesWhatTheDumpDidNotConfirm) {
  deliver({newLink(3, {ifName("a")}), newLink(4, {ifName("b")}), newLink(5, {ifName("c")}),
           newAddr(AF_INET, 3, 24, 0, {ip4(IFA_LOCAL, "10.0.0.3")}),
           newAddr(AF_INET, 3, 24, 0, {ip4(IFA_LOCAL, "10.0.0.4")}),
           newAddr(AF_INET6, 3, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::3")}),
           newAddr(AF_INET6, 3, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::4")}),
           newAddr(AF_INET, 5, 24, 0, {ip4(IFA_LOCAL, "10.0.0.5")})});
  // From here on the messages fill the shadow as well as the live root. What the sweep finds in
  // the root but not in the shadow is stale.
  mgr_->resyncInProgressIs(true);
  // The dump: 3 with a changed prefix length and one IPv6 address, 4 renamed, 5 gone.
  deliver({newLink(3, {ifName("a")}), newLink(4, {ifName("d")}),
           newAddr(AF_INET, 3, 25, 0, {ip4(IFA_LOCAL, "10.0.0.3")}),
           newAddr(AF_INET6, 3, 64, 0x80, {ip6(IFA_ADDRESS, "2001:db8::3")})});
  mgr_->requestDumpStateIs(Manager::rdsCouldCleanup);
  quiet();
  mgr_->doCleanupOldState();
  EXPECT_EQ(mirror(), "3 a 10.0.0.3/25 2001:db8::3/64 2001:db8::3/64=0x80; 4 d | a=3 d=4");
  EXPECT_EQ(reader_->log(), "3:addr 3:addr 3:addr6 3:addr6flags -5 n:c");
  EXPECT_EQ(traced(1, "removing interface for 5"), 1u);
  EXPECT_EQ(traced(5, "removing address 10.0.0.3/24 from 3"), 1u);
  EXPECT_EQ(traced(5, "removing address 10.0.0.4/24 from 3"), 1u);
  EXPECT_EQ(traced(7, "removing address 2001:db8::4/64from3"), 1u);
  EXPECT_EQ(traced(1, "removing interfaceByName entry for c"), 1u);
  EXPECT_EQ(flikker_->texts(1), (std::vector<Kel::String8>{"removing interface for 5",
                                                           "removing interfaceByName entry for c"}));
  EXPECT_EQ(flikker_->texts(5), (std::vector<Kel::String8>{"removing address 10.0.0.3/24 from 3",
                                                           "removing address 10.0.0.4/24 from 3"}));
  EXPECT_EQ(flikker_->texts(7), (std::vector<Kel::String8>{"removing address 2001:db8::4/64from3"}));
}

// Many stale members removed in one walk: none skipped, none twice; a by-name entry of a
// removed interface goes only when the dump did not report its name.
TEST_F(LinkAddrMessageTest, SweepOfManyMembers) {
  // Fills 50 interfaces with 20 addresses each, enough for removals during the walk to upset an
  // iterator that does not allow for them.
  for (int i = 1; i <= 50; ++i) {
    deliver(newLink(i, {ifName("v" + std::to_string(i))}));
    for (int a = 1; a <= 20; ++a) {
      std::string const ip = "10.0." + std::to_string(i) + "." + std::to_string(a);
      deliver(newAddr(AF_INET, U32(i), 24, 0, {ip4(IFA_LOCAL, ip.c_str())}));
    }
  }
  mgr_->resyncInProgressIs(true);
  // Odd indexes stay with their odd addresses; the name of 2 moved to 1 meanwhile.
  for (int i = 1; i <= 50; i += 2) {
    deliver(newLink(i, {ifName(i == 1 ? "v2" : "v" + std::to_string(i))}));
    for (int a = 1; a <= 20; a += 2) {
      std::string const ip = "10.0." + std::to_string(i) + "." + std::to_string(a);
      deliver(newAddr(AF_INET, U32(i), 24, 0, {ip4(IFA_LOCAL, ip.c_str())}));
    }
  }
  mgr_->requestDumpStateIs(Manager::rdsCouldCleanup);
  quiet();
  mgr_->doCleanupOldState();
  EXPECT_EQ(root_->interfaces(), 25u);
  EXPECT_EQ(traced(1, "removing interface for "), 25u);
  // Each of the 25 interfaces that stay loses its 10 even addresses. The addresses of the 25
  // removed interfaces go with them and get no line of their own.
  EXPECT_EQ(traced(5, "removing address "), 25u * 10);
  // The even names but v2, which 1 holds now (1's old name went with the rename).
  EXPECT_EQ(traced(1, "removing interfaceByName entry for "), 24u);
  // The 24 odd names from v3 to v49, and v2, now held by 1.
  EXPECT_EQ(root_->interfaceByNames(), 25u);
  EXPECT_EQ(root_->interfaceByName("v2")->ifIndex(), 1u);
  for (auto it = root_->interfaceIter(); it.valid(); ++it) {
    EXPECT_EQ(it.key() % 2, 1u);
    EXPECT_EQ(it.value()->addrs(), 10u);
  }
}

// A reader that starts a resync while the sweep removes: the turn ends there.
TEST_F(LinkAddrMessageTest, ResyncStartedInTheSweepEndsTheTurn) {
  deliver({newLink(5, {ifName("a")}), newLink(6, {ifName("b")})});
  pair_ = std::make_unique<MirrorTest::Injector>(*mgr_);
  // No message follows, so the shadow stays empty and both interfaces are stale. The reader's
  // reaction to the first removal must then keep the second from being removed.
  mgr_->resyncInProgressIs(true);
  mgr_->requestDumpStateIs(Manager::rdsCouldCleanup);
  reader_->onRoot = [&](U32) { mgr_->doTriggerResync(); };
  quiet();
  mgr_->doCleanupOldState();
  EXPECT_EQ(root_->interfaces(), 1u);
  // The by-name entries are swept after the interfaces. The turn ended before that, so both
  // entries are still there, including the one of the interface already removed.
  EXPECT_EQ(root_->interfaceByNames(), 2u);
  EXPECT_TRUE(mgr_->resyncInProgress());
  EXPECT_EQ(traced(3, "doCleanupOldState: finishing resync"), 0u);
}

using LinkAddrDeathTest = LinkAddrMessageTest;

// Only a writer outside the Manager can break what the handlers keep between the live and the
// shadow indexes.
TEST_F(LinkAddrDeathTest, WritersOutsideTheManagerStop) {
  // The statement runs in a child process, so the state it breaks does not reach the second check.
  // Interface 5 is put into the shadow alone; its deletion finds no live interface and asserts
  // that the shadow has none either.
  EXPECT_DEATH(
      {
        mgr_->resyncInProgressIs(true);
        mgr_->interfaceDuringSyncIs(5, KernelNetworkInfo::Interface::InterfaceIs(5));
        deliver(delLink(5));
      },
      testing::HasSubstr("Assertion failed: KernelNetworkInfo: !interfaceDuringSync( ifi->ifi_index )"));
  // The message enters v0 as index 5 in both indexes, then the live entry is pointed at 6 behind
  // the Manager's back. The sweep compares the two, prints IBN=6 against IBNDuringSync=5 and
  // stops.
  EXPECT_DEATH(
      {
        mgr_->resyncInProgressIs(true);
        deliver(newLink(5, {ifName("v0")}));
        root_->interfaceByNameIs("v0", root_->interfaceIs(6));
        mgr_->requestDumpStateIs(Manager::rdsCouldCleanup);
        mgr_->doCleanupOldState();
      },
      testing::AllOf(testing::HasSubstr("interface v0 has changed ifIndex without being noticed. IBN=6 IBNDuringSync=5\n"),
                     testing::HasSubstr("Assertion failed: KernelNetworkInfo: false && \"ifIndex changed\"")));
}

}  // namespace
