// The ARP shim in one process: the test writes the ARP table through a writer Status and VRF
// names through a Writer (or the VRF rows themselves), the shim watches reader bindings of
// both, and the directories are checked after the loop has delivered everything.
#include "ArpTableTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ArpTest;
using Arp::ArpShimSm;
using Vrf::VrfIdMap::VrfEntry;

char const addSig[] = "void Arp::ArpShimSm::addArpOrNeighEntry(const Arp::Table::ArpEntry&, bool)";
char const nameSig[] = "void Arp::ArpShimSm::handleVrfName(Kel::String)";
// Used as a prefix, so a count of it covers the initialisation trace whatever families and VRFs
// follow in the text.
char const initSig[] = "void Arp::ArpShimSm::handleInitialized()";

// Runs the loop until everything written so far is delivered. The scenarios call it between two
// writes when the shim must see them as separate changes, since the shim reads the table on
// delivery and would otherwise find only the final state.
void sync() { KelTest::settle(); }

// Directories are compared as one text and the shim's decisions by its traces, because a skipped
// row and a row never delivered leave the same directories.
class ArpShimTest : public ArpTableFixture {
 protected:
  // Counts the records since the last clear of traces_ whose text starts with prefix, so a caller
  // can leave off a variable tail such as a key.
  U32 traced(int level, char const* prefix) const { return traces_->count("ArpShim", level, prefix); }
  static std::string state(ShimWorld const& w) { return dirsText(w.dflt.ptr(), w.vrfs.ptr()); }
};

using Traces = std::vector<std::pair<int, char const*>>;

// Each row into the table of its family.
void write(ShimWorld& w, std::initializer_list<Row> rows) {
  // The key's address family picks the table, so this helper cannot make a row of the wrong
  // family; the scenario that needs one writes to the tables directly.
  for (Row const& r : rows) {
    if (r.key().addr().af() == Orvan::AddressFamily::ipv4)
      w.arp->arpEntryIs(r);
    else
      w.arp->neighborEntryIs(r);
  }
}

// One row of the edge case table: what is written, in which order relative to the shim's creation,
// and the directories and traces that must result.
struct Scenario {
  char const* name;
  // both runs the steps twice, in a fresh world each time: once against a live shim that hears
  // deliveries, once before the shim exists so that its replay does the work. The other two values
  // keep a case to one order, for traces or results that only that order gives.
  enum When { both, shimFirst, shimLast } when;
  // Must not create the shim itself; the loop in the test does that before or after this call.
  std::function<void(ShimWorld&)> steps;
  // Expected text of both directories once everything has settled, the same for each order the
  // case runs in.
  char const* state;
  Traces traces;  // each traced at least once
  // Prefixes that must not be traced at all, for telling which of two paths copied a row when the
  // directories look the same.
  Traces absent = {};
  // Empty means every VRF; a name limits the shim to that one.
  char const* vrfOfInterest = "";
  bool v4 = true;
  bool v6 = true;
};

// Runs each scenario in the orders it allows and compares directories and traces. Adding a case
// needs no new code unless it is limited to a VRF other than default or red.
TEST_F(ArpShimTest, TheEdgeCasesAsOneTable) {
  auto arp = [](ShimWorld& w, Row const& r) { w.arp->arpEntryIs(r); };
  auto neighbor = [](ShimWorld& w, Row const& r) { w.arp->neighborEntryIs(r); };
  Row const v4a = row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01");
  Row const red4 = row(1, "Ethernet2", "10.0.0.2", "00:00:00:00:00:02", true);
  Row const v6a = row(0, "Ethernet1", "2001:db8::1", "00:00:00:00:00:03");
  // The name comes first because red4 carries VRF 1: the expectation pins that the Writer gives
  // its first new name the identifier 1, without which red's row would belong to an unnamed VRF.
  auto basics = [&](ShimWorld& w) {
    EXPECT_EQ(w.names->vrfIs("red").value(), 1u);
    arp(w, v4a);
    arp(w, red4);
    neighbor(w, v6a);
  };
  Scenario const cases[] = {
      {"every VRF, v4 only: VRF 0 in arpStatus, VRF 1 under its name, IPv6 deliveries skipped", Scenario::shimFirst,
       basics,
       "default{Ethernet1[10.0.0.1=0000.0000.0001]} red{Ethernet2[10.0.0.2=0000.0000.0002S]}",
       {{6, "  don't care about this IP version"}}, {}, "", true, false},
      {"every VRF and family", Scenario::both, basics,
       "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]} red{Ethernet2[10.0.0.2=0000.0000.0002S]}",
       {}},
      {"default only: other VRFs and names change nothing", Scenario::both,
       [&](ShimWorld& w) {
         basics(w);
         // A second name without rows: it can reach the shim only through the name handler, which
         // is the source of the second expected trace.
         w.names->vrfIs("blue");
       },
       "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]}",
       {{8, "void Arp::ArpShimSm::addArpOrNeighEntry(const Arp::Table::ArpEntry&, bool) update not for vrf of "
            "interest: red"},
        {8, "void Arp::ArpShimSm::handleVrfName(Kel::String) update not for vrf of interest: blue"}},
       {}, "default"},
      {"red only: VRF 0 skipped", Scenario::both, basics, "red{Ethernet2[10.0.0.2=0000.0000.0002S]}",
       {{8, "void Arp::ArpShimSm::addArpOrNeighEntry(const Arp::Table::ArpEntry&, bool) update not for vrf of "
            "interest: default"}},
       {}, "red"},
      {"a row of an unnamed VRF waits for its name; the copy skips an unnamed interface", Scenario::shimFirst,
       [&](ShimWorld& w) {
         arp(w, row(7, "Ethernet1", "10.7.0.1", "00:00:00:00:00:07"));
         arp(w, Row(ArpKey(VrfId(7), Orvan::IntfId(unnamedIntf), gen("10.7.0.9")), mac("00:00:00:00:00:79"), false,
                    false));
         // Both rows must be delivered while VRF 7 has no name. Without this the name could
         // already be known and the trace about the missing name would not appear.
         sync();
         // Written as a VRF row and not through the Writer, because the identifier has to be the 7
         // the rows carry.
         w.vrf->vrfIdToNameIs(VrfEntry(VrfId(7), "red"));
       },
       "default{} red{Ethernet1[10.7.0.1=0000.0000.0007]}",
       {{6, "  can't find vrf name for vrf id: 7"},
        {6, "  no interface name for intfId 0x0000000050000007"},
        {9, "  adding arp entry on vrf red, Ethernet1: Value('Arp::ArpEntryStatus', ** {'ipAddr': 10.7.0.1, "
            "'ethAddr': 00:00:00:00:00:07, 'isStatic': False})"}}},
      {"names already there when the shim comes: each row copied once, by the replay", Scenario::shimLast, basics,
       "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]} red{Ethernet2[10.0.0.2=0000.0000.0002S]}",
       {{5, "  shim sm not initialized"}}, {{9, "  adding arp entry"}}},
      {"a changed MAC or flag replaces the entry in place", Scenario::both,
       [&](ShimWorld& w) {
         arp(w, v4a);
         // Lets the first MAC reach the directory, so that the second write replaces an existing
         // entry and does not just arrive as a new one.
         sync();
         arp(w, row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:09", true));
       },
       "default{Ethernet1[10.0.0.1=0000.0000.0009S]}", {}},
      {"the last IPv4 neighbour goes, the interface stays for its IPv6 one", Scenario::both,
       [&](ShimWorld& w) {
         arp(w, v4a);
         neighbor(w, v6a);
         // Both entries have to be in the directory before the deletion, so that the interface is
         // seen to lose one family and keep the other.
         sync();
         w.arp->arpEntryDel(v4a.key());
       },
       "default{Ethernet1[2001:db8::1=0000.0000.0003]}", {}},
      {"then that one goes too: the interface goes, the directory stays", Scenario::shimFirst,
       [&](ShimWorld& w) {
         arp(w, v4a);
         neighbor(w, v6a);
         sync();
         w.arp->arpEntryDel(v4a.key());
         // Separates the two deletions: the interface survives the first with one entry and goes
         // with the second.
         sync();
         w.arp->neighborEntryDel(v6a.key());
       },
       "default{}", {}},
      {"the name default removed from the map keeps arpStatus whole", Scenario::shimFirst,
       [&](ShimWorld& w) {
         arp(w, v4a);
         sync();
         w.vrf->vrfIdToNameDel(VrfId(0));
       },
       "default{Ethernet1[10.0.0.1=0000.0000.0001]}",
       {{5, "void Arp::ArpShimSm::handleVrfDelete(Kel::String) vrf: default"}}},
      {"a VRF name removed takes its directory though rows remain; their deletion only traces", Scenario::shimFirst,
       [&](ShimWorld& w) {
         basics(w);
         sync();
         // Only the name goes; the row of VRF 1 stays in the table. The directory must go on the
         // name alone.
         w.names->vrfDel("red");
         sync();
         // By now VRF 1 has no name, so the shim cannot tell which directory the key belonged to
         // and stops at the trace.
         w.arp->arpEntryDel(red4.key());
       },
       "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]}",
       {{6, "  can't find vrf name for vrf id: 1"}}},
      {"an identifier named again after a reset gets the rows its old name had", Scenario::both,
       [&](ShimWorld& w) {
         basics(w);
         sync();
         w.names->vrfDel("red");
         sync();
         // After the reset the Writer hands out identifiers from the start again, so blue gets the
         // 1 that red had. The row of VRF 1 was never deleted and therefore appears under blue.
         w.names->reset();
         sync();
         EXPECT_EQ(w.names->vrfIs("blue").value(), 1u);
       },
       "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]} blue{Ethernet2[10.0.0.2=0000.0000.0002S]}",
       {}},
      {"rows of the wrong family or an unnamed interface are skipped, and deleting one removes nothing",
       Scenario::both,
       [&](ShimWorld& w) {
         // An IPv6 address in the IPv4 table; the next line does the reverse. Neither may reach a
         // directory, whichever table it came from.
         Row const v6InArp = row(0, "Ethernet1", "2001:db8::9", "00:00:00:00:00:0a");
         arp(w, v6InArp);
         neighbor(w, row(0, "Ethernet1", "10.0.0.9", "00:00:00:00:00:0b"));
         // The all-zero address is of the right family and is kept like any other, as the expected
         // text shows.
         arp(w, row(0, "Ethernet1", "0.0.0.0", "00:00:00:00:00:0c"));
         arp(w, Row(ArpKey(VrfId(0), Orvan::IntfId(unnamedIntf), gen("10.0.0.5")), mac("00:00:00:00:00:0d"), false,
                    false));
         // A good row after the bad ones shows that a skipped row does not end the processing of
         // those behind it.
         arp(w, row(0, "Ethernet2", "10.0.0.1", "00:00:00:00:00:0e"));
         sync();
         w.arp->arpEntryDel(v6InArp.key());
       },
       "default{Ethernet1[0.0.0.0=0000.0000.000c] Ethernet2[10.0.0.1=0000.0000.000e]}",
       {{6, "  address family does not match the table"}, {6, "  no interface name for intfId 0x0000000050000007"}}},
  };
  // Gives each run its own world name, so that no run meets the tables of an earlier one.
  int n = 0;
  for (Scenario const& c : cases) {
    for (bool shimFirst : {true, false}) {
      // Leaves out the order a case excludes: with when at shimFirst, the pass where shimFirst is
      // false compares equal and is skipped.
      if (c.when == (shimFirst ? Scenario::shimLast : Scenario::shimFirst)) continue;
      SCOPED_TRACE(std::string(c.name) + (shimFirst ? ", shim first" : ", shim last"));
      // Cleared for each run, otherwise a trace of an earlier case could satisfy this one or break
      // its absent list.
      traces_->clear();
      ShimWorld w("s" + std::to_string(n++));
      // A shim limited to the default VRF is given no VRF directory, and one limited to red no
      // default directory. This shows that each works without the one it does not use, and it
      // drops that part from the state text.
      if (c.vrfOfInterest == std::string("default")) w.vrfs = nullptr;
      if (c.vrfOfInterest == std::string("red")) w.dflt = nullptr;
      sync();
      if (shimFirst) w.shimIs(c.vrfOfInterest, c.v4, c.v6);
      c.steps(w);
      sync();
      // The steps are settled at this point, so this shim finds finished tables and has to build
      // its directories by replay.
      if (!shimFirst) w.shimIs(c.vrfOfInterest, c.v4, c.v6);
      sync();
      EXPECT_EQ(state(w), c.state);
      // More than zero and not an exact count, as the two orders and repeated deliveries may trace
      // a line a different number of times.
      for (auto const& [level, text] : c.traces) EXPECT_GT(traced(level, text), 0u) << level << " " << text;
      for (auto const& [level, text] : c.absent) EXPECT_EQ(traced(level, text), 0u) << level << " " << text;
    }
  }
}

// Checks the line traced at creation and that the new shim is initialised and active with the
// objects it was given.
TEST_F(ArpShimTest, InitialisationTraceAndType) {
  struct Case {
    char const* vrfOfInterest;
    bool v4, v6;
    char const* text;
  } const cases[] = {
      {"", true, false, "void Arp::ArpShimSm::handleInitialized() v4: 1 v6: 0 vrf(s) of interest: <ALL>"},
      {"red", true, true, "void Arp::ArpShimSm::handleInitialized() v4: 1 v6: 1 vrf(s) of interest: red"},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    traces_->clear();
    ShimWorld w("i" + std::to_string(n++));
    auto shim = w.shimIs(c.vrfOfInterest, c.v4, c.v6);
    EXPECT_EQ(traced(2, c.text), 1u);
    // Together with the line above this shows that the one initialisation trace is the expected
    // one and that no second, different one was written.
    EXPECT_EQ(traced(2, initSig), 1u);
    EXPECT_TRUE(shim->initialized());
    EXPECT_TRUE(shim->hasNotificationActive());
    EXPECT_STREQ(shim->fwkType().name(), "Arp::ArpShimSm");
    EXPECT_EQ(shim->arpDrumo().ptr(), w.arpR.ptr());
    // The mapper publishes names into the very map the shim watches. With two separate maps no VRF
    // name would ever reach the shim.
    EXPECT_EQ(shim->vrfIdReverseMapper()->nameToIdMap().ptr(), shim->vrfNameToIdMap().ptr());
  }
}

// The interface hears an unchanged row once, however often the writer writes it.
TEST_F(ArpShimTest, TheSameRowTwiceTellsTheInterfaceOnce) {
  // Counts the IPv4 changes an interface status reports to its watchers.
  struct Counter : Arp::ArpIntfStatus::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    void onArpEntry(Orvan::IpAddr) override { ++calls; }
    int calls = 0;
  };
  ShimWorld w("twice");
  w.shimIs();
  Row const r = row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01");
  w.arp->arpEntryIs(r);
  sync();
  // Attached after the first row has settled, because the interface status does not exist before
  // it; the entry's creation is therefore not counted.
  Kel::Ptr<Counter> c = new Counter(w.dflt->arpIntfStatus("Ethernet1").ptr());
  w.arp->arpEntryIs(r);
  sync();
  w.arp->arpEntryIs(r);
  sync();
  // Two more writes of the identical row, each settled on its own, gave no change on the
  // interface.
  EXPECT_EQ(c->calls, 0);
  w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:02"));
  sync();
  EXPECT_EQ(c->calls, 1);
  // The handler did run for the repeated writes, so the silence above comes from finding the entry
  // unchanged and not from a missing delivery.
  EXPECT_GE(traced(6, "void Arp::ArpShimSm::handleArpEntry(const Arp::Table::ArpKey&) key: "), 3u);
}

// red was VRF 5 and is published again as VRF 7. The reverse mapper may hear of 7 before it
// hears that 5 is gone; either way red's directory ends with exactly VRF 7's rows.
TEST_F(ArpShimTest, ANameAddedAgainUnderANewIdentifierEndsAlikeInBothOrders) {
  std::string results[2];
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order ? "5 then 7" : "7 then 5");
    ShimWorld w(order ? "readd57" : "readd75");
    // Only VRF 5 has a name at first. VRF 7's rows are in the table but must stay out until red
    // moves to them.
    w.vrf->vrfIdToNameIs(VrfEntry(VrfId(5), "red"));
    write(w, {row(5, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"),
              row(5, "Ethernet2", "10.0.0.55", "00:00:00:00:00:55"),
              row(5, "Ethernet1", "2001:db8::5", "00:00:00:00:00:56"),
              row(7, "Ethernet1", "10.0.0.5", "00:00:00:00:00:75"),
              row(7, "Ethernet1", "10.0.0.7", "00:00:00:00:00:07")});
    sync();
    auto shim = w.shimIs();
    EXPECT_EQ(state(w),
              "default{} red{Ethernet1[10.0.0.5=0000.0000.0005 2001:db8::5=0000.0000.0056] "
              "Ethernet2[10.0.0.55=0000.0000.0055]}");
    // The two changes of the VRF table, handed to the reverse mapper in the order of the case.
    shim->vrfIdReverseMapper()->hasNotificationActiveIs(false);
    // The mapper's notifications are off, so settling brings its table up to date without the
    // mapper reacting; the calls below alone decide what it hears first.
    w.vrf->vrfIdToNameDel(VrfId(5));
    w.vrf->vrfIdToNameIs(VrfEntry(VrfId(7), "red"));
    sync();
    // Order 0 announces 7 and then 5, order 1 the reverse. In order 0 the late news of 5 must not
    // take away the name that 7 already holds.
    for (U32 id : order ? std::vector<U32>{5, 7} : std::vector<U32>{7, 5})
      shim->vrfIdReverseMapper()->handleVrfIdToName(VrfId(id));
    results[order] = state(w);
    EXPECT_EQ(results[order], "default{} red{Ethernet1[10.0.0.5=0000.0000.0075 10.0.0.7=0000.0000.0007]}");
    // VRF 5's rows go later: no name for 5, nothing changes.
    w.arp->arpEntryDel(row(5, "Ethernet2", "10.0.0.55", "00:00:00:00:00:55").key());
    sync();
    EXPECT_EQ(state(w), results[order]);
  }
  // Each result was already checked against the text; this states directly that the order makes no
  // difference.
  EXPECT_EQ(results[0], results[1]);
}

// red, VRF 5, is published as VRF 7 before 5 is gone: the copy into red's directory leaves
// the entries both identifiers hold alike as they are; the interface hears only of what
// changed, and keeps its status.
TEST_F(ArpShimTest, ANameAddedAgainLeavesTheEntriesAlreadyRight) {
  // Collects the address of each entry change of either family, additions, replacements and
  // removals alike.
  struct Heard : Arp::ArpIntfStatus::NotifieeConst {
    using NotifieeConst::NotifieeConst;
    void onArpEntry(Orvan::IpAddr a) override { addrs.push_back(a.stringValue()); }
    void onIp6NeighborEntry(Orvan::Ip6Addr const& a) override { addrs.push_back(a.stringValue()); }
    std::vector<std::string> addrs;
  };
  ShimWorld w("alreadyright");
  w.vrf->vrfIdToNameIs(VrfEntry(VrfId(5), "red"));
  // 10.0.0.5 and 2001:db8::5 alike in both, 10.0.0.6 only in 5, 10.0.0.7 with another MAC in 7.
  write(w, {row(5, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"),
            row(5, "Ethernet1", "10.0.0.6", "00:00:00:00:00:06"),
            row(5, "Ethernet1", "10.0.0.7", "00:00:00:00:00:07"),
            row(5, "Ethernet1", "2001:db8::5", "00:00:00:00:00:56"),
            row(7, "Ethernet1", "10.0.0.5", "00:00:00:00:00:05"),
            row(7, "Ethernet1", "10.0.0.7", "00:00:00:00:00:77"),
            row(7, "Ethernet1", "10.0.0.8", "00:00:00:00:00:08"),
            row(7, "Ethernet1", "2001:db8::5", "00:00:00:00:00:56")});
  sync();
  auto shim = w.shimIs();
  sync();
  // Holds a reference to the status, so its address cannot be reused by a new object and the later
  // comparison really proves identity.
  Kel::Ptr<Arp::ArpIntfStatus> const before = w.vrfs->vrfStatus("red")->arpIntfStatus("Ethernet1");
  ASSERT_TRUE(before);
  Kel::Ptr<Heard> heard = new Heard(before.ptr());
  // Keeps the mapper from hearing of VRF 7 during the settling; it is told by the direct call
  // below, while VRF 5 is still named red as well.
  shim->vrfIdReverseMapper()->hasNotificationActiveIs(false);
  w.vrf->vrfIdToNameIs(VrfEntry(VrfId(7), "red"));
  sync();
  shim->vrfIdReverseMapper()->handleVrfIdToName(VrfId(7));
  sync();
  EXPECT_EQ(state(w),
            "default{} red{Ethernet1[10.0.0.5=0000.0000.0005 10.0.0.7=0000.0000.0077 10.0.0.8=0000.0000.0008 "
            "2001:db8::5=0000.0000.0056]}");
  // The copy worked on the existing interface status; removing and recreating it would have cut
  // off those who watch it.
  EXPECT_EQ(w.vrfs->vrfStatus("red")->arpIntfStatus("Ethernet1"), before);
  // Neither the order of the changes nor a repeated report matters here, so the addresses are
  // sorted and made unique before comparing.
  std::vector<std::string> heardOf = heard->addrs;
  std::sort(heardOf.begin(), heardOf.end());
  heardOf.erase(std::unique(heardOf.begin(), heardOf.end()), heardOf.end());
  EXPECT_EQ(heardOf, (std::vector<std::string>{"10.0.0.6", "10.0.0.7", "10.0.0.8"}));
}

// Corruption met while reading the IPv4 table ends that reading only: the IPv6 table is still
// replayed and later deliveries still work.
TEST_F(ArpShimTest, CorruptionEndsThatTablesReplayOrCopy) {
  ShimWorld w("corrupt");
  for (char const* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) w.arp->arpEntryIs(row(0, "Ethernet1", a, "00:00:00:00:00:01"));
  w.arp->arpEntryIs(row(1, "Ethernet1", "10.1.0.1", "00:00:00:00:00:01"));
  w.arp->neighborEntryIs(row(0, "Ethernet1", "2001:db8::1", "00:00:00:00:00:02"));
  sync();
  std::vector<std::string> reports;
  // Collects the reports, so the test can check that each injected corruption was met exactly
  // once.
  w.arpR->arpEntryTable().corruptionHandlerIs([&](Kel::String8 const& m) { reports.push_back(m); });
  // Injected before the shim exists, so its replay is the reading that meets it.
  w.arpR->arpEntryTable().injectCorruption("torn replay");
  auto shim = w.shimIs();
  EXPECT_EQ(reports, (std::vector<std::string>{"torn replay"}));
  // None of the three IPv4 rows of VRF 0 was copied, while the IPv6 row, from its own table, is
  // there.
  EXPECT_EQ(state(w), "default{Ethernet1[2001:db8::1=0000.0000.0002]}");
  // A delivery after it reads the table again.
  w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.4", "00:00:00:00:00:04"));
  sync();
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.4=0000.0000.0004 2001:db8::1=0000.0000.0002]}");
  // A delivered row of an unnamed VRF, then a corruption under the copy its name starts.
  w.arp->arpEntryIs(row(1, "Ethernet1", "10.1.0.2", "00:00:00:00:00:05"));
  sync();
  // Injected after the row has settled, so that the row's delivery does not use it up and the copy
  // started by the name meets it.
  w.arpR->arpEntryTable().injectCorruption("torn copy");
  w.names->vrfIs("red");
  sync();
  EXPECT_EQ(reports, (std::vector<std::string>{"torn replay", "torn copy"}));
  // red{} shows the order inside the shim: the VRF's directory is made first and the copy then
  // ends without an entry.
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.4=0000.0000.0004 2001:db8::1=0000.0000.0002]} red{}");
}

// The three are the watchers of the ARP table, of the VRF table (the mapper) and of the name map.
// Each gets a change of its own while the shim is off.
TEST_F(ArpShimTest, NotificationsOffSilenceAllThreeReactors) {
  ShimWorld w("quiet");
  auto shim = w.shimIs();
  shim->hasNotificationActiveIs(false);
  EXPECT_FALSE(shim->hasNotificationActive());
  // Cleared after the switch-off, so the creation traces do not count against the expected
  // silence.
  traces_->clear();
  w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
  w.names->vrfIs("red");
  sync();
  // Written straight into the map, because the mapper is silent too and would not bring a name
  // there. This tests the shim's own watch of the map.
  shim->vrfNameToIdMap()->vrfNameToIdIs("green", VrfId(9));
  EXPECT_EQ(state(w), "default{}");
  EXPECT_TRUE(traces_->records("ArpShim").empty());
  EXPECT_EQ(shim->vrfNameToIdMap()->vrfNameToId("red"), VrfId::null());  // the mapper heard nothing
  // On again: later changes arrive.
  shim->hasNotificationActiveIs(true);
  w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02"));
  sync();
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]}");
}

// Replaces and removes the shim's table, mapper and name map in turn, checking after each step
// that only the current source has an effect.
TEST_F(ArpShimTest, AttributeOperations) {
  ShimWorld w("attrs");
  auto shim = w.shimIs();
  auto rm = shim->vrfIdReverseMapper();
  // Asking again with the same VRF table and map gives back the existing mapper and does not build
  // a second.
  EXPECT_EQ(shim->vrfIdReverseMapperIs(w.vrfR, shim->vrfNameToIdMap()).ptr(), rm.ptr());
  // The table reactor moved to another table, then removed.
  ShimWorld other("attrs2");
  // The second world supplies only a table; the directories stay those of the first, which is why
  // its state is the one checked below.
  shim->arpDrumoIs(other.arpR);
  EXPECT_EQ(shim->arpDrumo().ptr(), other.arpR.ptr());
  w.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
  other.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02"));
  sync();
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]}");
  EXPECT_EQ(shim->arpDrumoDel().ptr(), other.arpR.ptr());
  EXPECT_FALSE(shim->arpDrumo());
  other.arp->arpEntryIs(row(0, "Ethernet1", "10.0.0.3", "00:00:00:00:00:03"));
  sync();
  // Removing the table stops further rows but leaves the entries already copied.
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]}");
  // The mapper detached: its notifications off, names no longer followed.
  auto detached = shim->vrfIdReverseMapperDel();
  EXPECT_EQ(detached.ptr(), rm.ptr());
  EXPECT_FALSE(shim->vrfIdReverseMapper());
  w.names->vrfIs("red");
  sync();
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]}");
  // A new map: its names reach the shim; removed, they do not.
  auto map = Vrf::VrfIdMap::nameToIdMapFactory();
  shim->vrfNameToIdMapIs(map);
  // The map tells its watchers during the call, so the directory is there without turning the
  // loop. It stays empty because the shim has no table to copy from.
  map->vrfNameToIdIs("blue", VrfId(3));
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]} blue{}");
  EXPECT_EQ(shim->vrfNameToIdMapDel().ptr(), map.ptr());
  map->vrfNameToIdIs("pink", VrfId(4));
  // pink gets no directory once the map is removed, and blue's, made earlier, remains.
  EXPECT_EQ(state(w), "default{Ethernet1[10.0.0.2=0000.0000.0002]} blue{}");
}

TEST_F(ArpShimTest, AfterDestructionTheDirectoriesKeepTheirEntriesAndNothingIsLeft) {
  // Declared outside the block, so that it outlives the world and everything the world owns.
  KelTest::LiveObjects live;
  {
    ShimWorld w("gone");
    w.names->vrfIs("red");
    w.arp->arpEntryIs(row(1, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
    w.arp->neighborEntryIs(row(0, "Vlan10", "fe80::1", "00:00:00:00:00:02", true));
    sync();
    // The returned reference is dropped at once, leaving the one in the world. Clearing that below
    // therefore destroys the shim.
    w.shimIs();
    std::string const before = state(w);
    EXPECT_EQ(before, "default{Vlan10[fe80::1=0000.0000.0002S]} red{Ethernet1[10.0.0.1=0000.0000.0001]}");
    w.shim = nullptr;
    EXPECT_EQ(state(w), before);
    // A new row and a removed name after the shim is gone. Either would change the directories if
    // some part of it were still listening.
    w.arp->arpEntryIs(row(0, "Vlan10", "10.0.0.9", "00:00:00:00:00:09"));
    w.names->vrfDel("red");
    sync();
    EXPECT_EQ(state(w), before);
  }
  // Lets work still queued on the loop finish before live goes out of scope, so that objects held
  // by it do not count as left over.
  sync();
}

using ArpShimDeathTest = ArpShimTest;

// Each case breaks one precondition of the factory and must die on the assertion naming it; the
// end shows which arguments may be null or off.
TEST_F(ArpShimDeathTest, EachPreconditionStops) {
  // The style is a global flag, so it is saved here and put back at the end. The fast style forks
  // and runs the statement directly, without running the whole test again in the child.
  std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");
  ShimWorld w("death");
  // References of the test's own, captured by the cases, each of which replaces just the argument
  // it is about.
  Kel::Ptr<Arp::NeighborDir> const dflt = w.dflt;
  Kel::Ptr<Arp::ArpVrfStatusDir> const vrfs = w.vrfs;
  struct Case {
    char const* name;
    std::function<void()> make;
    // Matched as a regular expression, hence the escaped brackets and bars: "v4\\(\\) \\|\\|
    // v6\\(\\)" stands for the plain text v4() || v6().
    char const* text;
  } const cases[] = {
      {"no family", [&] { Arp::arpShimSmFactory(w.arpR, w.vrfR, "", false, false, dflt, vrfs); }, "v4\\(\\) \\|\\| v6\\(\\)"},
      {"no ARP table", [&] { Arp::arpShimSmFactory(nullptr, w.vrfR, "", true, false, dflt, vrfs); }, "arpDrumo\\(\\)"},
      {"no VRF table", [&] { Arp::arpShimSmFactory(w.arpR, nullptr, "", true, false, dflt, vrfs); }, "vrfIdMap\\(\\)"},
      {"every VRF, no arpStatus", [&] { Arp::arpShimSmFactory(w.arpR, w.vrfR, "", true, false, nullptr, vrfs); },
       "arpStatus\\(\\)"},
      {"every VRF, no arpVrfStatusDir", [&] { Arp::arpShimSmFactory(w.arpR, w.vrfR, "", true, false, dflt, nullptr); },
       "arpVrfStatusDir\\(\\)"},
      {"default, no arpStatus",
       [&] { Arp::arpShimSmFactory(w.arpR, w.vrfR, "default", true, false, nullptr, vrfs); }, "arpStatus\\(\\)"},
      {"red, no arpVrfStatusDir", [&] { Arp::arpShimSmFactory(w.arpR, w.vrfR, "red", true, false, dflt, nullptr); },
       "arpVrfStatusDir\\(\\)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Naming the failed condition matters: a case that died on some other assertion would
    // otherwise pass.
    EXPECT_DEATH(c.make(), std::string("Assertion failed: ArpShimSm: ") + c.text);
  }
  // What each may leave out.
  EXPECT_TRUE(bool(Arp::arpShimSmFactory(w.arpR, w.vrfR, "default", false, true, dflt, nullptr)));
  // A named VRF other than default needs no default directory, just as the line above needs no VRF
  // directory. One family is enough in both.
  EXPECT_TRUE(bool(Arp::arpShimSmFactory(w.arpR, w.vrfR, "red", true, false, nullptr, vrfs)));
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
