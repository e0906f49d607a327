// The shared ARP table across processes: a reader process sees this process's rows and hears
// its keys, and the shim here follows the ARP and VRF writers of another process (arp_peer).
#include "ArpTableTestSupport.h"

#include <KelTest/Child.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ArpTest;
using KelTest::Child;

class ArpPeerTest : public ArpTableFixture {
 protected:
  std::unique_ptr<Child> peer(char const* role) {
    auto c = std::make_unique<Child>(std::vector<std::string>{ARP_PEER, role},
                                     std::vector<std::string>{"QUIB_DIR=" + shm_.root(), "KEL_TRACE="});
    std::string line;
    EXPECT_TRUE(c->readLine(line, 20.0)) << "arp_peer " << role << " did not start";
    EXPECT_EQ(line, "ready");
    return c;
  }
  // Asks until the answer is want, turning this process's loop meanwhile (its doorbell, its
  // readers' deliveries); the last answer.
  static std::string askUntil(Child& c, std::string const& question, std::string const& want, double seconds = 20.0) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string got;
    while ((got = c.ask(question)) != want && std::chrono::steady_clock::now() < deadline) {
      KelTest::turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
};

TEST_F(ArpPeerTest, AReaderProcessSeesTheWritersRowsAndKeys) {
  auto w = arpWriter();
  w->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01", true));
  w->neighborEntryIs(row(3, "Vlan10", "2001:db8::1", "00:00:00:00:00:02", false, true));
  KelTest::turn();
  auto r = peer("reader");
  EXPECT_EQ(askUntil(*r, "rows",
                     "rows [0,Et1,10.0.0.1]0000.0000.0001,static Y,host N "
                     "[3,Vl10,2001:db8::1]0000.0000.0002,static N,host Y"),
            "rows [0,Et1,10.0.0.1]0000.0000.0001,static Y,host N [3,Vl10,2001:db8::1]0000.0000.0002,static N,host Y");
  EXPECT_EQ(r->ask("keys"), "keys");  // rows there before the reader are no changes
  w->arpEntryIs(row(0, "Ethernet1", "10.0.0.2", "00:00:00:00:00:03"));
  w->arpEntryIs(Row(ArpKey(VrfId(9), Orvan::IntfId(unnamedIntf), gen("10.9.0.1")), mac("00:00:00:00:00:04"), false,
                    false));
  w->neighborEntryDel(row(3, "Vlan10", "2001:db8::1", "00:00:00:00:00:02").key());
  std::string const rows =
      "rows [0,Et1,10.0.0.1]0000.0000.0001,static Y,host N [0,Et1,10.0.0.2]0000.0000.0003,static N,host N "
      "[9,0x0000000050000007,10.9.0.1]0000.0000.0004,static N,host N";
  EXPECT_EQ(askUntil(*r, "rows", rows), rows);
  // A key may be delivered twice, and each answer holds what came since the last.
  std::set<std::string> const keys = {"arp:0,Ethernet1,10.0.0.2", "arp:9,0x0000000050000007,10.9.0.1",
                                      "neighbor:3,Vlan10,2001:db8::1"};
  std::set<std::string> seen;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen != keys && std::chrono::steady_clock::now() < deadline) {
    std::istringstream in(r->ask("keys"));
    std::string item;
    in >> item;
    while (in >> item) seen.insert(item);
    KelTest::turn();
  }
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(r->ask("quit"), "bye");
  EXPECT_EQ(r->wait(), 0);
}

// A reader process whose table files another process cuts short: its lookups between
// wake-ups find nothing and never fault, it hears every row go, and it follows the next
// writer.
TEST_F(ArpPeerTest, AReaderProcessSurvivesItsTablesCutShort) {
  auto r = peer("reader");
  for (off_t size : {off_t(0), off_t(8192)}) {
    SCOPED_TRACE(size);
    {
      auto w = arpWriter();
      w->arpEntryIs(row(0, "Ethernet1", "10.0.0.1", "00:00:00:00:00:01"));
      KelTest::turn();
      std::string const rows = "rows [0,Et1,10.0.0.1]0000.0000.0001,static N,host N";
      EXPECT_EQ(askUntil(*r, "rows", rows), rows);
      EXPECT_EQ(r->ask("lookups 0 Ethernet1 10.0.0.1 0"), "found all");
    }
    // The cut falls inside one turn of lookups, before the reader can hear of it.
    r->send("lookups 0 Ethernet1 10.0.0.1 400");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (char const* table : {"arpEntry", "neighborEntry"})
      ASSERT_EQ(::truncate((shm_.root() + "/drumo/proc/arp/" + table).c_str(), size), 0);
    std::string answer;
    ASSERT_TRUE(r->readLine(answer, 20.0));
    EXPECT_TRUE(answer == "found some" || answer == "found none") << answer;
    EXPECT_EQ(r->ask("lookups 0 Ethernet1 10.0.0.1 0"), "found none");
    EXPECT_EQ(askUntil(*r, "rows", "rows"), "rows");
    std::set<std::string> seen;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen.count("arp:0,Ethernet1,10.0.0.1") && std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(r->ask("keys"));
      std::string item;
      in >> item;
      while (in >> item) seen.insert(item);
    }
    EXPECT_TRUE(seen.count("arp:0,Ethernet1,10.0.0.1"));
    auto w = arpWriter();
    w->arpEntryIs(row(0, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02"));
    KelTest::turn();
    std::string const rows = "rows [0,Et1,10.0.0.2]0000.0000.0002,static N,host N";
    EXPECT_EQ(askUntil(*r, "rows", rows), rows);
    w->arpEntryDel(row(0, "Ethernet1", "10.0.0.2", "00:00:00:00:00:02").key());
    KelTest::turn();
  }
  EXPECT_EQ(r->ask("quit"), "bye");
  EXPECT_EQ(r->wait(), 0);
}

TEST_F(ArpPeerTest, TheShimFollowsWritersInAnotherProcess) {
  auto w = peer("writer");
  for (char const* c : {"vrfIs red", "arp 0 Ethernet1 10.0.0.1 00:00:00:00:00:01", "arp 1 Ethernet2 10.0.0.2 00:00:00:00:00:02 static",
                        "neighbor 0 Ethernet1 2001:db8::1 00:00:00:00:00:03",
                        "arp 0 Ethernet1 2001:db8::9 00:00:00:00:00:09", "arp 0 0x0000000050000007 10.0.0.5 00:00:00:00:00:05"})
    EXPECT_NE(w->ask(c).substr(0, 5), "error") << c;
  ShimWorld here("proc", false);
  // The writer's rows reach this process's bindings through the files; the shim replays them.
  ASSERT_TRUE(KelTest::runUntil([&] { return here.arpR->arpEntries() == 4 && here.vrfR->vrfIdToNames() == 2; }, 20.0));
  here.shimIs();
  auto state = [&] { return dirsText(here.dflt.ptr(), here.vrfs.ptr()); };
  EXPECT_EQ(state(),
            "default{Ethernet1[10.0.0.1=0000.0000.0001 2001:db8::1=0000.0000.0003]} "
            "red{Ethernet2[10.0.0.2=0000.0000.0002S]}");
  // Deliveries: a row of an unnamed VRF, its name, a deletion, a name withdrawn.
  for (char const* c : {"arp 2 Vlan10 10.2.0.1 00:00:00:00:00:21", "vrfIs blue", "arpDel 0 Ethernet1 10.0.0.1",
                        "vrfDel red"})
    EXPECT_NE(w->ask(c).substr(0, 5), "error") << c;
  std::string const want = "default{Ethernet1[2001:db8::1=0000.0000.0003]} blue{Vlan10[10.2.0.1=0000.0000.0021]}";
  EXPECT_TRUE(KelTest::runUntil([&] { return state() == want; }, 20.0)) << state();
  EXPECT_EQ(w->ask("quit"), "bye");
  EXPECT_EQ(w->wait(), 0);
}

}  // namespace
