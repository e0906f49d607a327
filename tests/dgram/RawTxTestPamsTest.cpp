// The test doubles of the raw transmit modules: the recording queue of RawTestTxPam taken
// out by interface, and the scripted receives and blocking countdown of ReqResponseTestPam.
#include "RawTxTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <Orvan/RawTestTxPam.h>
#include <Orvan/ReqResponseTestPam.h>
#include <Orvan/SimpleTestPam.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

using Orvan::Pkt;
using Orvan::RawPktInfo;
using Orvan::RawTestTxPam;
using Orvan::ReqResponseTestPam;
using RawTxTest::framePkt;

// Builds a one-segment packet: with no head bytes asked for, framePkt puts the whole frame in the
// shared window. The tag makes up the payload text, so packets of one test can be told apart.
Pkt::Ptr frame(char tag) { return framePkt(NetTest::testFrame(std::string(1, tag))); }

// Logs the queue index of every record notification. Adding and removing a record arrive through
// the same callback, so a test clears the list between the two phases to tell them apart.
struct QueueLog : RawTestTxPam::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  std::vector<U32> indexes;
  U32 metadata = 0;
  void onRxTestPktQueue(U32 index) override { indexes.push_back(index); }
  void onRxTestPktQueueMetadata() override { ++metadata; }
};

class RawTestTxPamTest : public KelTest::PlatformTest {
 protected:
  // The fixture's reference goes first, so it does not keep the module past the base class's
  // teardown.
  void TearDown() override {
    pam_ = nullptr;
    PlatformTest::TearDown();
  }
  U32 traces(int level, std::string_view prefix) const { return traces_->count("RawTxPam", level, prefix); }
  Kel::Ptr<RawTestTxPam> pam_ = Orvan::rawTestTxPamFactory("test");
};

// Recorded whether or not the module is enabled; an enabled one still sends nothing.
TEST_F(RawTestTxPamTest, ASendRecordsTheVeryPacketAndItsInterface) {
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    if (enable) {
      // Only the enabled pass needs the network sandbox; outside it the disabled pass still runs.
      if (!KelTest::inNetSandbox()) continue;
      pam_->enabledIs(true);
      ASSERT_TRUE(pam_->fileDesc());
    }
    traces_->clear();
    Pkt::Ptr const pkt = frame('a');
    pam_->txIfIndexIs(3);
    pam_->txPktIs(pkt);
    // The interface index serves one send: txPktIs used the 3 and put it back to 0.
    EXPECT_EQ(pam_->txIfIndex(), 0u);
    EXPECT_EQ(traces(6, "Sending pkt of size 60 via ifindex 3"), 1u);
    EXPECT_EQ(traces(3, "Test raw pktInfoq size: 1"), 1u);
    ASSERT_EQ(pam_->rxTestPktQueues(), 1u);
    Kel::Ptr<RawPktInfo> const info = pam_->rxTestPktQueueIter().value();
    EXPECT_EQ(info->pkt(), pkt);
    EXPECT_EQ(info->ifIndex(), 3u);
    // A write through the sender's pointer shows up in the record, which therefore holds the same
    // packet and not a copy of its bytes.
    pkt->rawByteIs(20, 'z');
    EXPECT_EQ(info->pkt()->rawByte(20), 'z');
    EXPECT_EQ(pam_->txDrops() + pam_->txErrors(), 0u);

    // Refused: an index of 0 and a null packet, each an error, nothing recorded.
    EXPECT_FALSE(pam_->sendPkt(pkt, 0));
    EXPECT_FALSE(pam_->sendPkt(nullptr, 3));
    EXPECT_EQ(pam_->txErrors(), 2u);
    EXPECT_EQ(traces(2, "virtual bool Orvan::RawTestTxPam::sendPkt(const Ptr&, U32) invalid ifindex 0"), 1u);
    EXPECT_EQ(pam_->rxTestPktQueues(), 1u);
    // Both passes share one module. Without emptying the queue and zeroing the errors, the second
    // pass would start with one record and two errors and miss its exact counts.
    pam_->handleDeletion();
    pam_->txErrorsIs(0);
  }
}

TEST_F(RawTestTxPamTest, RecordsAreTakenByInterfaceOldestFirst) {
  Pkt::Ptr const sent[] = {frame('1'), frame('2'), frame('3')};
  U32 const ifIndexes[] = {3, 4, 3};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pam_->sendPkt(sent[i], ifIndexes[i]));

  // Interface 0 matches a record of any interface, while 9 was not sent on and finds nothing.
  struct Peek {
    U32 ifIndex;
    bool found;
  } const peeks[] = {{0, true}, {3, true}, {4, true}, {9, false}};
  for (Peek const& p : peeks) {
    SCOPED_TRACE(p.ifIndex);
    EXPECT_EQ(pam_->doTestRxPeekPktInfo(p.ifIndex), p.found);
  }
  // Peeking removes nothing. The unsuccessful peek is traced like the others, hence four traces,
  // each giving the queue size as 3.
  EXPECT_EQ(pam_->rxTestPktQueues(), 3u);
  EXPECT_EQ(traces(3, "bool Orvan::RawTestTxPam::doTestRxPeekPktInfo(U32) const"), 4u);
  EXPECT_EQ(traces(3, " pktInfoqs: 3"), 4u);

  // The queue holds 1 on interface 3, 2 on 4 and 3 on 3. Taking from 3 yields packet 1; taking
  // from 0 yields packet 2, now the oldest; 4 is then empty; 3 yields packet 3, and nothing is
  // left for either 3 or 0.
  struct Take {
    U32 ifIndex;
    Pkt* expected;  // null: nothing
  } const takes[] = {
      {3, sent[0].ptr()}, {0, sent[1].ptr()}, {4, nullptr}, {3, sent[2].ptr()}, {3, nullptr}, {0, nullptr},
  };
  for (Take const& t : takes) {
    SCOPED_TRACE(t.ifIndex);
    Kel::Ptr<RawPktInfo> const info = pam_->doRecvTestPktInfo(t.ifIndex);
    ASSERT_EQ(bool(info), t.expected != nullptr);
    if (info) {
      EXPECT_EQ(info->pkt().ptr(), t.expected);
    }
  }
  EXPECT_FALSE(pam_->doTestRxPeekPktInfo(0));
}

TEST_F(RawTestTxPamTest, DeletionTakesEveryRecordOutOldestFirstEachNotified) {
  Kel::Ptr<QueueLog> const log = new QueueLog(pam_);
  for (U32 ifIndex : {5u, 6u, 7u}) pam_->sendPkt(frame('x'), ifIndex);
  EXPECT_EQ(log->indexes, (std::vector<U32>{0, 1, 2}));
  // Drops the three notifications of the sends, so that the next comparison sees those of the
  // removals alone.
  log->indexes.clear();
  pam_->handleDeletion();
  EXPECT_EQ(traces(3, "void Orvan::RawTestTxPam::handleDeletion()"), 1u);
  EXPECT_EQ(log->indexes, (std::vector<U32>{0, 1, 2}));
  EXPECT_EQ(pam_->rxTestPktQueues(), 0u);
  // An empty queue has its head at the next index. That index stays at 3 after the removals, so
  // the numbering does not start over.
  Kel::LinkQueueMetadata const m = pam_->rxTestPktQueueMetadata();
  EXPECT_EQ(m.headIndex, m.nextIndex);
  EXPECT_EQ(m.nextIndex, 3u);

  // The generic queue operations of the framework.
  Kel::Ptr<RawPktInfo> const info = Orvan::rawPktInfoFactory();
  info->pktIs(frame('y'));
  info->ifIndexIs(9);
  // Index 8 lies beyond the next index of 3; the record must still be found both by its index and
  // by its interface.
  pam_->rxTestPktQueueIs(8, info);
  EXPECT_EQ(pam_->rxTestPktQueue(8), info);
  EXPECT_EQ(pam_->doRecvTestPktInfo(9), info);
  pam_->rxTestPktQueueMetadataIs(pam_->rxTestPktQueueMetadata());
  // Writing back unchanged metadata notifies once. The total of 1 also shows that the earlier
  // sends, removals and direct store raised no metadata notification.
  EXPECT_EQ(log->metadata, 1u);
  EXPECT_THROW(pam_->rxTestPktQueueEnq(nullptr), Kel::RangeException);
}

// --- The request/response double -------------------------------------------------------

class ReqResponseTestPamTest : public KelTest::PlatformTest {
 protected:
  void TearDown() override {
    pam_ = nullptr;
    PlatformTest::TearDown();
  }
  Kel::Ptr<ReqResponseTestPam> pam_ = Orvan::reqResponseTestPamFactory();
};

// With a count of 0 a receive gives null and needs no packet. A count of 2 hands out the same
// pointer twice, then stays at 0 instead of wrapping.
TEST_F(ReqResponseTestPamTest, ReceivesHandOutTheScriptedPacketItsCountOfTimes) {
  EXPECT_EQ(pam_->name(), "");
  EXPECT_EQ(pam_->failAfterTxCount(), 50u);
  EXPECT_EQ(pam_->pktCountBeforeBlocking(), 0xFFFFFFFFu);
  EXPECT_FALSE(pam_->rxPkt());
  Pkt::Ptr const p = frame('p');
  pam_->repeatRxPktIs(p);
  pam_->repeatRxPktCntIs(2);
  EXPECT_EQ(pam_->rxPkt(), p);
  EXPECT_EQ(pam_->rxPkt(), p);
  EXPECT_FALSE(pam_->rxPkt());
  EXPECT_EQ(pam_->repeatRxPktCnt(), 0u);
}

// The sleep is SimpleTestPam's split of the delay; each receive takes at least its delay.
TEST_F(ReqResponseTestPamTest, EveryReceiveWaitsItsDelay) {
  // The fraction is cut, not rounded: 2.9999999999 gives 999999999 ns, since rounding up would
  // reach 1000000000, which is out of range for tv_nsec. A negative delay gives no sleep at all.
  struct {
    double seconds;
    bool sleeps;
    time_t sec;
    long nsec;
  } const cases[] = {{1.25, true, 1, 250000000}, {2.9999999999, true, 2, 999999999}, {-1.0, false, 0, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::optional<timespec> const ts = Orvan::SimpleTestPam::rxPktDelaySleep(c.seconds);
    ASSERT_EQ(ts.has_value(), c.sleeps);
    if (!ts) continue;
    EXPECT_EQ(ts->tv_sec, c.sec);
    EXPECT_EQ(ts->tv_nsec, c.nsec);
  }
  pam_->repeatRxPktIs(frame('d'));
  pam_->repeatRxPktCntIs(1);
  pam_->rxPktDelayIs(0.01);
  // The second receive finds the count used up, yet must wait as long as the first. Only a lower
  // bound is checked, because the scheduler may stretch a sleep.
  for (bool expectPacket : {true, false}) {
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(bool(pam_->rxPkt()), expectPacket);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  }
  pam_->repeatRxPktCntIs(1);
  pam_->rxPktDelayIs(-1.0);
  EXPECT_TRUE(pam_->rxPkt());
}

// The countdown of 2 blocks the second packet; the flag answers with the writable signal at
// once and re-arms the countdown.
TEST_F(ReqResponseTestPamTest, TheCountdownBlocksOnePacket) {
  // What is expected after each send. In the first case the countdown goes 2, 1, 0 and the third
  // send wraps it to 0xFFFFFFFF. In the second, reaching 0 sets it to 50, the starting value of
  // failAfterTxCount, and the third send leaves 49.
  struct Step {
    bool blocks;
    U32 countdown;
    U32 writable;
    U32 accepted;  // txPktCounterColl(4)
  };
  struct Case {
    char const* name;
    bool immediately;
    Step steps[3];
  } const cases[] = {
      {"left to the test", false, {{false, 1, 0, 1}, {true, 0, 0, 1}, {false, 0xFFFFFFFFu, 0, 2}}},
      {"writable at once", true, {{false, 1, 0, 1}, {true, 50, 1, 1}, {false, 49, 1, 2}}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh module for each case, since the counts checked below are totals.
    Kel::Ptr<ReqResponseTestPam> const pam = Orvan::reqResponseTestPamFactory();
    pam->pktCountBeforeBlockingIs(2);
    pam->incrementWritableCountImmediatelyIs(c.immediately);
    pam->txIfIndexIs(4);
    for (U32 i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Step const& s = c.steps[i];
      Pkt::Ptr const pkt = frame(char('0' + i));
      pam->txPktIs(pkt);
      EXPECT_EQ(pam->txPkt(), pkt);
      // Blocked packets count here too, whereas txPktCounterColl leaves them out: after three
      // sends the totals are 3 and 2.
      EXPECT_EQ(pam->txPktCount(), i + 1);
      // The blocked packet is kept for a retry, and the next accepted send clears it.
      EXPECT_EQ(pam->retryPkt(), s.blocks ? pkt : nullptr);
      EXPECT_EQ(pam->pktCountBeforeBlocking(), s.countdown);
      EXPECT_EQ(pam->writableCount(), s.writable);
      EXPECT_EQ(pam->txPktCounterColl(4), s.accepted);
      // Unlike RawTestTxPam, this double keeps the interface index from one send to the next.
      EXPECT_EQ(pam->txIfIndex(), 4u);
    }
    EXPECT_EQ(pam->txDrops() + pam->txErrors(), 0u);
  }
}

TEST_F(ReqResponseTestPamTest, WithoutAnIndexOrAPacketOnlyTheCountsMove) {
  Pkt::Ptr const kept = frame('k');
  pam_->retryPktIs(kept);
  pam_->pktCountBeforeBlockingIs(1);
  pam_->txPktIs(frame('a'));  // reaches 0 without an index: blocks nothing
  EXPECT_EQ(pam_->txPktCount(), 1u);
  EXPECT_EQ(pam_->pktCountBeforeBlocking(), 0u);
  EXPECT_EQ(pam_->retryPkt(), kept);
  EXPECT_EQ(pam_->txPktCounterColls(), 0u);

  // A null packet replaces the last one but moves neither count; a countdown taken down from 0
  // would have wrapped to 0xFFFFFFFF.
  pam_->txPktIs(nullptr);
  EXPECT_FALSE(pam_->txPkt());
  EXPECT_EQ(pam_->txPktCount(), 1u);
  EXPECT_EQ(pam_->pktCountBeforeBlocking(), 0u);

  // The real module's send: a null packet is nothing to send.
  EXPECT_TRUE(pam_->sendPkt(nullptr, 5));
}

TEST(RawTxTestPamsDeathTest, PreconditionsOfTheDoubles) {
  Kel::Ptr<RawTestTxPam> const raw = Orvan::rawTestTxPamFactory("test");
  // A new packet has no bytes yet; the interface index is valid, so only the size can be what
  // stops the send.
  EXPECT_DEATH(raw->sendPkt(Orvan::globalPktManager()->newPkt(), 3), "RawTestTxPam: pkt->bytes\\(\\) != 0");
  Kel::Ptr<ReqResponseTestPam> const req = Orvan::reqResponseTestPamFactory();
  // A count above 0 requires a packet to repeat, and none has been set.
  req->repeatRxPktCntIs(1);
  EXPECT_DEATH(req->rxPkt(), "ReqResponseTestPam: repeatRxPkt\\(\\)");
}

}  // namespace
