/*
 * Drives a ring of 256 packet pointers: newPacketIs stores a packet at writeIndex, moves the index
 * on with a wrap from 255 to 0, and adds one to loggedPackets. Logging itself notifies nobody,
 * while the plain setters notify on a change, which a recording notifiee turns into text the tests
 * compare. Each filled slot holds a reference to its packet, so reference counts show when the log
 * takes a packet and when it lets go. The tests also pin the type and attribute names with their
 * ids, and the refusal of an index beyond the ring.
 */
#include <Orvan/OrvanDebug.h>

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Orvan::PacketLog;
using Orvan::PacketLogIndex;
using Orvan::Pkt;

// The caller gets the sole reference to the new packet, which the tests that count references
// build on. The first call may also create the process-wide packet manager, so a test that counts
// live objects must ask for the manager beforehand.
Pkt::Ptr packetWith(char const* text) {
  Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
  p->stringValueIs(text);
  return p;
}

// Every notification the log sends, in order.
struct Seen : PacketLog::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Setters called while preparing a test land here too, so clear the list just before the step
  // under test.
  std::vector<std::string> events;
  void onPacketRing(PacketLogIndex i) override { events.push_back("packetRing " + std::to_string(i.value())); }
  void onWriteIndex() override { events.push_back("writeIndex"); }
  void onLoggedPackets() override { events.push_back("loggedPackets"); }
};

class PacketLogTest : public KelTest::PlatformTest {
 protected:
  // The members are released here and not in the destructor, which would run after the base
  // class's TearDown. The notifiee goes first, while its log is still there.
  void TearDown() override {
    seen_ = nullptr;
    log_ = nullptr;
    PlatformTest::TearDown();
  }
  // Must stay declared before seen_: members are initialised in declaration order, and seen_ is
  // built from this log.
  Kel::Ptr<PacketLog> log_ = Orvan::packetLogFactory("pktLog");
  Kel::Ptr<Seen> seen_ = new Seen(log_);
};

TEST(PacketLogIndex, RangeAndText) {
  EXPECT_EQ(PacketLogIndex().value(), 0u);
  EXPECT_EQ(PacketLogIndex(255).value(), 255u);
  EXPECT_EQ(valueToStrep(PacketLogIndex(17)), "17");
  // 256 is the first value past the range. An index cut to 8 bits would take 256 as 0 and 300 as
  // 44, so the full 32-bit value has to be checked.
  for (U32 bad : {256u, 300u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    try {
      PacketLogIndex i(bad);
      ADD_FAILURE() << "accepted " << i.value();
    } catch (Kel::RangeException const& e) {
      EXPECT_STREQ(e.what(), "PacketLogIndex::value < PacketLogIndex::min or > PacketLogIndex::max not allowed");
    }
  }
}

TEST_F(PacketLogTest, NewLogAndReplicatedNames) {
  EXPECT_EQ(log_->name(), "pktLog");
  EXPECT_EQ(log_->writeIndex(), 0u);
  EXPECT_EQ(log_->loggedPackets(), 0u);
  for (U32 i = 0; i < PacketLog::ringSize; ++i) EXPECT_FALSE(log_->packetRing(PacketLogIndex(i))) << i;
  EXPECT_EQ(Orvan::PacketLog::PacketLogIs("other")->name(), "other");

  Kel::TypeInfo const& t = log_->fwkType();
  EXPECT_STREQ(t.name(), "Orvan::PacketLog");
  // Compares addresses: the object and the class must share one type description, not hold equal
  // copies.
  EXPECT_EQ(&t, &PacketLog::typeInfo());
  struct {
    char const* name;
    Kel::AttributeId id;
  } const attrs[] = {{"packetRing", 258}, {"newPacket", 259}, {"writeIndex", 260}, {"loggedPackets", 261}};
  // An assertion and not an expectation, because the loop below indexes attrs() by the length of
  // the expected table and must not run past its end.
  ASSERT_EQ(t.attrs().size(), std::size(attrs));
  for (size_t i = 0; i < std::size(attrs); ++i) {
    EXPECT_STREQ(t.attrs()[i].name, attrs[i].name);
    EXPECT_EQ(t.attrs()[i].id, attrs[i].id);
  }
}

// A step of a logging scenario: log packet `pkt` (-1: a null pointer), or set writeIndex or
// loggedPackets first.
struct Step {
  enum Kind { log, setWriteIndex, setLoggedPackets } kind;
  // Signed and 64 bits wide, so that one field can carry the -1 of a null packet as well as
  // 0xFFFFFFFF for a counter.
  S64 value;
};
struct Slot {
  U32 index;
  int pkt;  // -1: empty
};
// A scenario: steps run on a fresh log, then the state they must leave.
struct RingCase {
  char const* name;
  std::vector<Step> steps;
  U32 writeIndex;
  U64 loggedPackets;
  std::vector<Slot> slots;  // the slots checked; every other slot must be empty
};

TEST_F(PacketLogTest, LoggingScenarios) {
  // In the null case, two packets fill slots 0 and 1, the index goes back to 0, and the null
  // packet clears slot 0: index 1, count 3. In the wrap case, slot 255 takes the first packet and
  // slot 0 the second, so the index ends at 1. In the last case, 0xFFFFFFFF plus two packets is
  // 0x100000001, which needs a 64-bit count.
  RingCase const cases[] = {
      {"nothing logged", {}, 0, 0, {}},
      {"one packet", {{Step::log, 0}}, 1, 1, {{0, 0}}},
      {"the same packet twice fills two slots", {{Step::log, 0}, {Step::log, 0}}, 2, 2, {{0, 0}, {1, 0}}},
      {"a null packet empties its slot and still counts",
       {{Step::log, 0}, {Step::log, 1}, {Step::setWriteIndex, 0}, {Step::log, -1}},
       1, 3, {{1, 1}}},
      {"the last slot wraps to the first",
       {{Step::setWriteIndex, 255}, {Step::log, 0}, {Step::log, 1}},
       1, 2, {{255, 0}, {0, 1}}},
      {"the count goes past 32 bits",
       {{Step::setLoggedPackets, 0xFFFFFFFF}, {Step::log, 0}, {Step::log, 1}},
       2, 0x100000001ull, {{0, 0}, {1, 1}}},
  };
  Pkt::Ptr const pkts[] = {packetWith("zero"), packetWith("one")};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Kel::Ptr<PacketLog> log = Orvan::packetLogFactory(c.name);
    Kel::Ptr<Seen> seen = new Seen(log);
    for (Step const& s : c.steps) {
      if (s.kind == Step::setWriteIndex) log->writeIndexIs(U32(s.value));
      if (s.kind == Step::setLoggedPackets) log->loggedPacketsIs(U64(s.value));
      if (s.kind != Step::log) continue;
      // The setting steps do notify, so what they left is dropped before the packet is logged.
      seen->events.clear();
      log->newPacketIs(s.value < 0 ? Pkt::Ptr() : pkts[s.value]);
      // The text after << is evaluated just when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(seen->events.empty()) << "logging a packet notified " << seen->events.front();
    }
    EXPECT_EQ(log->writeIndex(), c.writeIndex);
    EXPECT_EQ(log->loggedPackets(), c.loggedPackets);
    for (U32 i = 0; i < PacketLog::ringSize; ++i) {
      // Stays null unless the case names this slot with a packet, which makes every slot not named
      // count as empty.
      Pkt::Ptr want;
      for (Slot const& s : c.slots)
        if (s.index == i && s.pkt >= 0) want = pkts[s.pkt];
      EXPECT_EQ(log->packetRing(PacketLogIndex(i)), want) << "slot " << i;
    }
  }
}

TEST_F(PacketLogTest, RingKeepsTheLast256AndReleasesTheOverwritten) {
  Orvan::globalPktManager();  // process-wide, made on first use: not a leak of this test
  // Made after the packet manager exists and before the packets, so that the packets fall within
  // its span and the manager does not.
  KelTest::LiveObjects live;
  {
    std::vector<Pkt::Ptr> pkts;
    // One packet more than the ring has slots, each holding its own number as text, so a slot's
    // content tells which packet it is.
    for (int i = 0; i < 257; ++i) pkts.push_back(packetWith(std::to_string(i).c_str()));
    for (int i = 0; i < 256; ++i) log_->newPacketIs(pkts[i]);
    // After 256 packets the index is back at 0, the same as for an empty log; loggedPackets tells
    // the two apart.
    EXPECT_EQ(log_->writeIndex(), 0u);
    EXPECT_EQ(log_->loggedPackets(), 256u);
    EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), pkts[0]);  // the oldest, at writeIndex
    EXPECT_EQ(log_->packetRing(PacketLogIndex(255)), pkts[255]);
    // One reference is held by the vector and one by slot 0. When packet 256 takes that slot, the
    // vector's reference alone remains.
    EXPECT_EQ(pkts[0]->references(), 2u);

    log_->newPacketIs(pkts[256]);
    EXPECT_EQ(log_->writeIndex(), 1u);
    EXPECT_EQ(log_->loggedPackets(), 257u);
    EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), pkts[256]);  // the newest, at writeIndex - 1
    EXPECT_EQ(log_->packetRing(PacketLogIndex(1)), pkts[1]);    // now the oldest
    EXPECT_EQ(pkts[0]->references(), 1u) << "the overwritten packet is still held by the log";
  }
  // The log alone keeps its packets alive, and they are the very objects logged.
  Pkt::Ptr kept = log_->packetRing(PacketLogIndex(5));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stringValue(), "5");
  // Written through the pointer just read and seen again through the ring, which would fail if the
  // log handed out copies.
  kept->rawByteIs(0, '7');
  EXPECT_EQ(log_->packetRing(PacketLogIndex(5))->stringValue(), "7");
  kept = nullptr;
  // The log belongs to the fixture and outlives this test body, so its ring is emptied here;
  // otherwise 256 packets would still be alive when live goes out of scope.
  log_->packetRingDelAll();
  for (U32 i = 0; i < PacketLog::ringSize; ++i) EXPECT_FALSE(log_->packetRing(PacketLogIndex(i)));
}

TEST_F(PacketLogTest, WriteIndexBeyondTheRingRefusesAndChangesNothing) {
  Pkt::Ptr p = packetWith("p");
  log_->newPacketIs(p);
  // The setter takes any 32-bit number. The range is checked later, when newPacketIs turns the
  // number into a PacketLogIndex.
  log_->writeIndexIs(300);
  // The version is compared as well, to catch a change that leaves the visible values as they
  // were.
  U64 version = log_->version();
  seen_->events.clear();
  try {
    // The refusal has to come before the first change: the index, the count, all the slots and the
    // version stay as they are, and no notification goes out.
    log_->newPacketIs(packetWith("q"));
    ADD_FAILURE() << "logged with writeIndex 300";
  } catch (Kel::RangeException const& e) {
    EXPECT_STREQ(e.what(), "PacketLogIndex::value < PacketLogIndex::min or > PacketLogIndex::max not allowed");
  }
  EXPECT_EQ(log_->writeIndex(), 300u);
  EXPECT_EQ(log_->loggedPackets(), 1u);
  EXPECT_EQ(log_->version(), version);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), p);
  for (U32 i = 1; i < PacketLog::ringSize; ++i) EXPECT_FALSE(log_->packetRing(PacketLogIndex(i)));
  EXPECT_TRUE(seen_->events.empty());
  // The smallest index that is refused, one past the last slot.
  log_->writeIndexIs(256);
  EXPECT_THROW(log_->newPacketIs(p), Kel::RangeException);
}

TEST_F(PacketLogTest, SettersNotifyOnlyChanges) {
  Pkt::Ptr a = packetWith("a");
  Pkt::Ptr b = packetWith("b");
  // The cases run in order on one log and build on each other: "the same packet again" is no
  // change because the case before it filled slot 3, and deleting that slot finds it empty because
  // a null packet was just put there.
  struct {
    char const* name;
    std::function<void()> act;
    std::vector<std::string> events;
  } const cases[] = {
      {"a packet into a slot", [&] { log_->packetRingIs(PacketLogIndex(3), a); }, {"packetRing 3"}},
      {"the same packet again", [&] { log_->packetRingIs(PacketLogIndex(3), a); }, {}},
      {"another packet", [&] { log_->packetRingIs(PacketLogIndex(3), b); }, {"packetRing 3"}},
      {"a null packet", [&] { log_->packetRingIs(PacketLogIndex(3), nullptr); }, {"packetRing 3"}},
      {"deleting an empty slot", [&] { EXPECT_FALSE(log_->packetRingDel(PacketLogIndex(3))); }, {}},
      {"deleting a full slot",
       [&] {
         // Filling and deleting each change the slot, hence two equal events. The delete hands
         // back the packet it removed.
         log_->packetRingIs(PacketLogIndex(9), a);
         EXPECT_EQ(log_->packetRingDel(PacketLogIndex(9)), a);
       },
       {"packetRing 9", "packetRing 9"}},
      {"deleting all slots notifies the full ones",
       [&] {
         log_->packetRingIs(PacketLogIndex(0), a);
         log_->packetRingIs(PacketLogIndex(255), b);
         // Drops the two events from filling the slots, leaving those of the deletion, which come
         // in slot order and skip the 254 empty slots.
         seen_->events.clear();
         log_->packetRingDelAll();
       },
       {"packetRing 0", "packetRing 255"}},
      {"writeIndex", [&] { log_->writeIndexIs(7); }, {"writeIndex"}},
      {"writeIndex unchanged", [&] { log_->writeIndexIs(7); }, {}},
      {"loggedPackets", [&] { log_->loggedPacketsIs(1ull << 40); }, {"loggedPackets"}},
      {"loggedPackets unchanged", [&] { log_->loggedPacketsIs(1ull << 40); }, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    seen_->events.clear();
    c.act();
    EXPECT_EQ(seen_->events, c.events);
  }
}

TEST_F(PacketLogTest, ReleasingTheLogReleasesItsPackets) {
  Orvan::globalPktManager();  // process-wide, made on first use: not a leak of this test
  KelTest::LiveObjects live;
  // A log of its own, since the fixture's log_ is not released until TearDown.
  Kel::Ptr<PacketLog> log = Orvan::packetLogFactory("short-lived");
  Pkt::Ptr p = packetWith("p");
  for (int i = 0; i < 3; ++i) log->newPacketIs(p);
  // The same packet sits in three slots and each slot counts, so with p itself that makes four.
  EXPECT_EQ(p->references(), 4u);
  // This is the last pointer to the log, so the log goes and gives up all three slot references,
  // leaving p's own.
  log = nullptr;
  EXPECT_EQ(p->references(), 1u);
}

}  // namespace
