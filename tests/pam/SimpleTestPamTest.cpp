/*
 * Exercises a module that hands out one packet a set number of times and counts sends, in total
 * and by interface index. Most behaviour is in a table: each case acts on a fresh module through a
 * lambda, and the driver then compares the complete callback record and the send total. Two
 * notifiees listen, one for the module's own attributes and one for the base contract, to show
 * that the second hears nothing of the first's. The remaining tests cover defaults and numbering,
 * the delay conversion, real elapsed time, and a repeat count set without a packet.
 */
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <Orvan/SimpleTestPam.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

namespace {

using Orvan::Pkt;
using Orvan::SimpleTestPam;
using PamTest::Seen;

// Every callback of the module's own attributes, and the contract's readable one.
struct Log : SimpleTestPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  // Only grows, with no take to empty it, so a case is compared as one whole sequence.
  Seen seen;
  void onReadableCount() override { seen.push_back("readableCount"); }
  void onRxPktDelay() override { seen.push_back("rxPktDelay"); }
  void onRepeatRxPkt() override { seen.push_back("repeatRxPkt"); }
  // Reads the value back through the notifier, which shows that the new value is already in place
  // when the callback runs.
  void onRepeatRxPktCnt() override { seen.push_back("repeatRxPktCnt " + std::to_string(notifier()->repeatRxPktCnt())); }
  void onTxPktCount() override { seen.push_back("txPktCount " + std::to_string(notifier()->txPktCount())); }
  void onTxIfIndex() override { seen.push_back("txIfIndex"); }
  void onTxPktCounterColl(U32 i) override {
    seen.push_back("txPktCounterColl " + std::to_string(i) + "=" + std::to_string(notifier()->txPktCounterColl(i)));
  }
};

class SimpleTestPamTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<SimpleTestPam> pam_ = Orvan::simpleTestPamFactory();
  Kel::Ptr<Log> log_ = new Log(pam_);
  Pkt::Ptr pkt_ = Orvan::globalPktManager()->newPkt();
};

struct Case {
  char const* name;
  std::function<void(SimpleTestPam&, Pkt::Ptr const&)> run;
  // The full expected sequence, in order. Its first element also decides what the plain notifiee
  // should hear, so a case that raises readableCount must do so once and before anything else.
  Seen heard;
  U32 txPktCount;
};

Case const cases[] = {
    {"a packet repeated three times, then nothing",
     [](SimpleTestPam& pam, Pkt::Ptr const& pkt) {
       pam.repeatRxPktIs(pkt);
       pam.repeatRxPktCntIs(3);
       for (int i = 0; i < 3; ++i) EXPECT_EQ(pam.rxPkt(), pkt);  // the very object
       // At count 0 a receive gives null, and the count stays at 0 instead of wrapping below it.
       EXPECT_FALSE(pam.rxPkt());
       EXPECT_EQ(pam.repeatRxPktCnt(), 0u);
       EXPECT_FALSE(pam.rxPktHolder());
     },
     {"repeatRxPkt", "repeatRxPktCnt 3", "repeatRxPktCnt 2", "repeatRxPktCnt 1", "repeatRxPktCnt 0"},
     0},
    {"a null packet sent",
     [](SimpleTestPam& pam, Pkt::Ptr const& pkt) {
       pam.txPktIs(pkt);
       // Null replaces the packet held but is not counted as a send, so the total stays at 1.
       pam.txPktIs(nullptr);
       EXPECT_FALSE(pam.txPkt());
     },
     {"txPktCount 1"},
     1},
    {"no interface index",
     [](SimpleTestPam& pam, Pkt::Ptr const& pkt) {
       pam.txPktIs(pkt);
       pam.txPktIs(pkt);
       EXPECT_EQ(pam.txPkt(), pkt);
       // txIfIndex is still at its default 0: such sends raise the total but make no entry in the
       // collection.
       EXPECT_EQ(pam.txPktCounterColls(), 0u);
     },
     {"txPktCount 1", "txPktCount 2"},
     2},
    {"interface index 7",
     [](SimpleTestPam& pam, Pkt::Ptr const& pkt) {
       pam.txIfIndexIs(7);
       // A send raises the total before the entry for its interface, and the expected order
       // depends on that.
       pam.txPktIs(pkt);
       pam.txPktIs(pkt);
       pam.txIfIndexIs(7);
     },
     {"txIfIndex", "txPktCount 1", "txPktCounterColl 7=1", "txPktCount 2", "txPktCounterColl 7=2"},
     2},
    {"the counter collection",
     [](SimpleTestPam& pam, Pkt::Ptr const&) {
       pam.txPktCounterCollIs(3, 5);
       pam.txPktCounterCollIs(3, 5);
       EXPECT_EQ(pam.txPktCounterCollDel(4), 0u);
       pam.txPktCounterCollIs(9, 1);
       // Deleting returns the old value 5 and reports the entry as 0, whereas the absent index 4
       // returned 0 in silence.
       EXPECT_EQ(pam.txPktCounterCollDel(3), 5u);
       pam.txPktCounterCollDelAll();
       EXPECT_EQ(pam.txPktCounterColl(9), 0u);
     },
     {"txPktCounterColl 3=5", "txPktCounterColl 9=1", "txPktCounterColl 3=0", "txPktCounterColl 9=0"},
     0},
    {"the contract's own counters",
     [](SimpleTestPam& pam, Pkt::Ptr const&) {
       pam.readableCountInc(1);
       pam.rxPktDelayIs(0.0);
       // A change from 0.0, so it is heard, yet a negative delay makes the receive below sleep not
       // at all.
       pam.rxPktDelayIs(-1.0);
       EXPECT_FALSE(pam.rxPkt());
     },
     {"readableCount", "rxPktDelay"},
     0},
};

TEST_F(SimpleTestPamTest, ScriptedReceivesAndCountedSends) {
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share pkt_ but not a module, so counts and records start from nothing each time.
    Kel::Ptr<SimpleTestPam> pam = Orvan::simpleTestPamFactory();
    Kel::Ptr<Log> log = new Log(pam);
    Kel::Ptr<PamTest::Log> plain = new PamTest::Log(pam);
    c.run(*pam, pkt_);
    EXPECT_EQ(log->seen, c.heard);
    EXPECT_EQ(pam->txPktCount(), c.txPktCount);
    // A plain notifiee of the contract hears its own callbacks and none of this module's.
    bool const readable = !c.heard.empty() && c.heard.front() == "readableCount";
    EXPECT_EQ(plain->take(), readable ? Seen{"readableCount"} : Seen{});
    EXPECT_EQ(pam->txDrops() + pam->txErrors() + pam->rxErrors(), 0u);
  }
}

TEST_F(SimpleTestPamTest, DefaultsAndAttributeIds) {
  EXPECT_EQ(pam_->name(), "");
  EXPECT_EQ(pam_->rxPktDelay(), 0.0);
  EXPECT_FALSE(pam_->repeatRxPkt());
  EXPECT_EQ(pam_->repeatRxPktCnt(), 0u);
  EXPECT_EQ(pam_->txIfIndex(), 0u);
  EXPECT_FALSE(pam_->rxPkt());
  // The module's attributes begin where the contract's end, while inherited ones such as
  // readableCount keep their numbers.
  EXPECT_EQ(SimpleTestPam::typeInfo().attr("rxPktDelay")->id, Orvan::Pam::endAttributeId);
  EXPECT_EQ(SimpleTestPam::typeInfo().attr("txPktCounterColl")->id, SimpleTestPam::endAttributeId - 1);
  EXPECT_EQ(SimpleTestPam::typeInfo().attr("readableCount")->id, Orvan::Pam::readableCountId);
  EXPECT_STREQ(pam_->fwkType().name(), "Orvan::SimpleTestPam");
}

// A fraction too small for a nanosecond still counts: 2.0000000001 leaves 0.1 ns over and gives 2
// s and 1 ns. At the other end 0.9999999999 gives 999999999, because tv_nsec must stay below
// 1000000000. Zero, negative and NaN delays give no sleep.
TEST(SimpleTestPamDelay, SecondsBecomeASleep) {
  struct {
    double seconds;
    bool sleeps;
    time_t sec;
    long nsec;
  } const cases[] = {
      {0.9999999999, true, 0, 999999999}, {0.25, true, 0, 250000000}, {1.5, true, 1, 500000000},
      {3.0, true, 3, 0},                  {2.0000000001, true, 2, 1}, {0.0, false, 0, 0},
      {-1.0, false, 0, 0},                {-0.5, false, 0, 0},        {std::nan(""), false, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::optional<timespec> const ts = SimpleTestPam::rxPktDelaySleep(c.seconds);
    ASSERT_EQ(ts.has_value(), c.sleeps);
    if (!ts) continue;
    EXPECT_EQ(ts->tv_sec, c.sec);
    EXPECT_EQ(ts->tv_nsec, c.nsec);
  }
}

// With a count of 1 the first receive returns the packet and the second returns null, and both
// must take the 20 ms.
TEST_F(SimpleTestPamTest, EveryReceiveSleepsItsDelayAlsoTheLastOne) {
  pam_->rxPktDelayIs(0.02);
  pam_->repeatRxPktIs(pkt_);
  pam_->repeatRxPktCntIs(1);
  for (bool expectPacket : {true, false}) {
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(bool(pam_->rxPkt()), expectPacket);
    // Only a lower bound, since a busy machine may sleep longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  }
}

TEST(SimpleTestPamDeathTest, ARepeatCountWithoutAPacketIsAPreconditionFailure) {
  Kel::Ptr<SimpleTestPam> pam = Orvan::simpleTestPamFactory();
  // Accepted without a packet; the precondition is checked only when a receive needs one.
  pam->repeatRxPktCntIs(1);
  EXPECT_DEATH(pam->rxPkt(), "SimpleTestPam: repeatRxPkt\\(\\)");
}

}  // namespace
