/*
 * Exercises the packet log, a ring of 256 slots that newPacketIs fills at the write index while a
 * counter keeps the running total. The fixture gives each test a fresh log with a notifiee
 * attached, so a test can compare the log's state with what an observer was told. Adding a packet
 * changes ring, index and counter silently; the attribute setters notify, and stay quiet when the
 * value is already there.
 */
#include <Orvan/OrvanDebug.h>

#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <vector>

namespace {

using Orvan::PacketLog;
using Orvan::PacketLogIndex;
using Orvan::Pkt;

// Ring callbacks are kept in arrival order, so repeats and order can be checked; the other two are
// just counted.
struct Seen : PacketLog::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<U32> slots;
  int writeIndex = 0;
  int loggedPackets = 0;
  void onPacketRing(PacketLogIndex i) override { slots.push_back(i.value()); }
  void onWriteIndex() override { ++writeIndex; }
  void onLoggedPackets() override { ++loggedPackets; }
};

Pkt::Ptr newPkt() { return Orvan::globalPktManager()->newPkt(); }

class PacketLogRingTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<PacketLog> log_ = Orvan::packetLogFactory("log");
  // Must stay below log_: members are initialized in declaration order, and this one takes log_ as
  // its argument.
  Kel::Ptr<Seen> seen_ = new Seen(log_);
};

TEST_F(PacketLogRingTest, ANewLogIsEmpty) {
  EXPECT_EQ(log_->name(), "log");
  EXPECT_EQ(log_->writeIndex(), 0u);
  EXPECT_EQ(log_->loggedPackets(), 0u);
  for (U32 i = 0; i < PacketLog::ringSize; ++i) EXPECT_FALSE(log_->packetRing(PacketLogIndex(i)));
  EXPECT_STREQ(log_->fwkType().name(), "Orvan::PacketLog");
  EXPECT_EQ(log_->fwkType().attr("loggedPackets")->id, PacketLog::loggedPacketsId);
}

// The ring keeps the very packets, wraps after 256, and tells nobody.
TEST_F(PacketLogRingTest, TheRingKeepsTheLast256AndWraps) {
  std::vector<Pkt::Ptr> pkts;
  // One more than the ring holds: packets 0 to 255 fill the slots, and packet 256 lands on slot 0
  // again.
  for (int i = 0; i < 257; ++i) pkts.push_back(newPkt());
  for (int i = 0; i < 256; ++i) log_->newPacketIs(pkts[i]);
  EXPECT_EQ(log_->writeIndex(), 0u);
  EXPECT_EQ(log_->loggedPackets(), 256u);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(255)), pkts[255]);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), pkts[0]);
  Pkt const* first = pkts[0].ptr();
  // Read through a raw pointer, which adds no reference. The overwrite must lower the count by
  // exactly one, as pkts still holds the packet.
  U32 const before = first->references();
  log_->newPacketIs(pkts[256]);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), pkts[256]);
  EXPECT_EQ(first->references(), before - 1) << "the replaced packet is released";
  EXPECT_EQ(log_->writeIndex(), 1u);
  EXPECT_TRUE(seen_->slots.empty());
  EXPECT_EQ(seen_->writeIndex, 0);
  EXPECT_EQ(seen_->loggedPackets, 0);

  // A change made later to a logged packet shows in the log.
  pkts[256]->stringValueIs("late");
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0))->stringValue(), "late");
}

TEST_F(PacketLogRingTest, TheSamePacketTwiceAndANullPacket) {
  Pkt::Ptr p = newPkt();
  log_->newPacketIs(p);
  log_->newPacketIs(p);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), p);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(1)), p);
  // Moves just the write position, so the null replaces p in slot 0 while the counter goes on from
  // 2 to 3.
  log_->writeIndexIs(0);
  log_->newPacketIs(nullptr);
  EXPECT_FALSE(log_->packetRing(PacketLogIndex(0)));
  EXPECT_EQ(log_->writeIndex(), 1u);
  EXPECT_EQ(log_->loggedPackets(), 3u);
}

TEST_F(PacketLogRingTest, AWriteIndexBeyondTheRingChangesNothing) {
  Pkt::Ptr p = newPkt();
  log_->newPacketIs(p);
  // The setter accepts 300 as it is; the refusal comes at the next newPacketIs, with the message
  // of the index type.
  log_->writeIndexIs(300);
  try {
    log_->newPacketIs(newPkt());
    ADD_FAILURE() << "no exception";
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), "PacketLogIndex::value < PacketLogIndex::min or > PacketLogIndex::max not allowed");
  }
  // The refused packet left no trace: the counter, the index and the slots are as before the call.
  EXPECT_EQ(log_->loggedPackets(), 1u);
  EXPECT_EQ(log_->writeIndex(), 300u);
  EXPECT_EQ(log_->packetRing(PacketLogIndex(0)), p);
  EXPECT_FALSE(log_->packetRing(PacketLogIndex(1)));
  EXPECT_THROW(PacketLogIndex(256), Kel::RangeException);
  EXPECT_EQ(valueToStrep(PacketLogIndex(255)), "255");
}

TEST_F(PacketLogRingTest, TheCounterGoesPast32Bits) {
  // The largest 32-bit value, so one more packet would bring a 32-bit counter back to 0.
  log_->loggedPacketsIs(0xFFFFFFFFull);
  log_->newPacketIs(newPkt());
  EXPECT_EQ(log_->loggedPackets(), 0x100000000ull);
}

TEST_F(PacketLogRingTest, TheAttributeSettersNotifyChangesOnly) {
  Pkt::Ptr p = newPkt();
  log_->packetRingIs(PacketLogIndex(7), p);
  log_->packetRingIs(PacketLogIndex(7), p);
  log_->writeIndexIs(5);
  log_->writeIndexIs(5);
  log_->loggedPacketsIs(9);
  log_->loggedPacketsIs(9);
  EXPECT_EQ(seen_->slots, std::vector<U32>{7});
  EXPECT_EQ(seen_->writeIndex, 1);
  EXPECT_EQ(seen_->loggedPackets, 1);
  log_->packetRingIs(PacketLogIndex(9), p);
  log_->packetRingDel(PacketLogIndex(7));
  EXPECT_FALSE(log_->packetRing(PacketLogIndex(7)));
  log_->packetRingDelAll();
  EXPECT_FALSE(log_->packetRing(PacketLogIndex(9)));
  // The second 7 comes from packetRingDel. The second 9 comes from packetRingDelAll, which reports
  // the slot still filled and not the empty ones, slot 7 among them.
  EXPECT_EQ(seen_->slots, (std::vector<U32>{7, 9, 7, 9}));
}

}  // namespace
