/*
 * Exercises the in-process connector that joins two packet ends: a packet sent into one end goes
 * straight into the other's input queue, and a clock event 1/1024 s later raises the receiver's
 * readable count. The fixture builds a connector with the ends pam0 and pam1 and one EndLog for
 * each; both logs append to the shared seen_, so an expected list also proves the order across the
 * ends. Tests send, move ManualTime, then compare take(), which empties the log for the next step.
 * Later tests cut the clock, the peer or the connector while the ends are still held.
 */
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <KelTest/Time.h>
#include <Orvan/PamConnector.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace {

using Orvan::PamConnector;
using Orvan::PamConnectorPam;
using Orvan::Pkt;
using PamTest::Seen;

// A power of two, so 1000.0 + tick and half of it are exact doubles and the times can be compared
// with EXPECT_EQ.
constexpr double tick = 1.0 / 1024;
constexpr char const dropTrace[] = "virtual void Orvan::PamConnectorPam::txPktIs(const Ptr&)Dropping packet";

// One log for both ends: "pam1 readableCount", "pam0 peekPkt set", ...
struct EndLog : PamConnectorPam::NotifieeConst {
  // The log borrows seen, so the vector must outlive it.
  EndLog(Kel::Ptr<PamConnectorPam> const& end, Seen* seen) : NotifieeConst(end), seen_(seen) {}
  std::function<void()> onReadable;
  // The note comes before the hook, so whatever the hook causes is logged after the report that
  // triggered it.
  void onReadableCount() override {
    note("readableCount");
    if (onReadable) onReadable();
  }
  void onWritableCount() override { note("writableCount"); }
  void onPeekPkt() override { note(notifier()->peekPkt() ? "peekPkt set" : "peekPkt null"); }
  void onPeekPktCount() override { note("peekPktCount " + std::to_string(notifier()->peekPktCount())); }
  void onInputQueue(U32 index) override { note("inputQueue " + std::to_string(index)); }
  void onInputQueueMetadata() override { note("inputQueueMetadata"); }
  void onRxDrops() override { note("rxDrops " + std::to_string(notifier()->rxDrops())); }

 private:
  void note(std::string const& what) { seen_->push_back(notifier()->name() + " " + what); }
  Seen* seen_;
};

class PamConnectorTest : public KelTest::PlatformTest {
 protected:
  // Logs go before the ends they watch and ends before their connector, all ahead of the base
  // fixture's own teardown.
  void TearDown() override {
    log0_ = log1_ = nullptr;
    pam0_ = pam1_ = nullptr;
    connector_ = nullptr;
    PlatformTest::TearDown();
  }
  static Kel::Ptr<PamConnector> newConnector() {
    return Orvan::pamConnectorFactory(nullptr, Kel::activityManager()->clock());
  }
  double timeMin() const { return connector_->clock()->timeMin(); }
  Seen take() { return std::exchange(seen_, {}); }

  // Initialisers run in declaration order: the ends need connector_, and the logs need both the
  // ends and seen_. The logs attach after construction, so the first writable increment of each
  // end is counted but not logged.
  Kel::Ptr<PamConnector> connector_ = newConnector();
  Kel::Ptr<PamConnectorPam> pam0_ = connector_->pam("pam0");
  Kel::Ptr<PamConnectorPam> pam1_ = connector_->pam("pam1");
  Seen seen_;
  Kel::Ptr<EndLog> log0_ = new EndLog(pam0_, &seen_);
  Kel::Ptr<EndLog> log1_ = new EndLog(pam1_, &seen_);
  Pkt::Ptr a_ = Orvan::globalPktManager()->newPkt();
  Pkt::Ptr b_ = Orvan::globalPktManager()->newPkt();
};

TEST_F(PamConnectorTest, ANewConnectorHasTwoWritableEndsAndAnIdleClock) {
  Kel::Ptr<PamConnector> c = newConnector();
  EXPECT_EQ(traces_->count("PamConnector", 2, "void Orvan::PamConnector::handleInitialized()"), 1u);
  EXPECT_TRUE(c->initialized());
  EXPECT_EQ(c->pams(), 2u);
  Kel::Ptr<PamConnectorPam> const p0 = c->pam("pam0");
  Kel::Ptr<PamConnectorPam> const p1 = c->pam("pam1");
  // Both directions are checked, so each end must name the other as its peer.
  for (auto const& [end, other] : {std::pair{p0, p1}, std::pair{p1, p0}}) {
    SCOPED_TRACE(end->name());
    EXPECT_EQ(end->writableCount(), 1u);
    EXPECT_EQ(end->readableCount(), 0u);
    EXPECT_EQ(end->inputQueues(), 0u);
    EXPECT_EQ(end->otherEnd(), other.ptr());
    EXPECT_EQ(end->pamConnector(), c.ptr());
    EXPECT_EQ(end->maxBuffer(), 1024u);
  }
  // Infinity is the clock's answer when no event is pending.
  EXPECT_EQ(c->clock()->timeMin(), Kel::infinity);
  EXPECT_FALSE(c->pam("pam2"));
}

TEST_F(PamConnectorTest, PacketsArriveAtThePeerAfterOneClockEventInOrder) {
  pam0_->txPktIs(a_);
  EXPECT_EQ(timeMin(), 1000.0 + tick);
  // A send passes through the sender's peek slot: it is filled, counted and emptied again before
  // the packet shows up in pam1's queue. No readableCount appears yet, as that waits for the
  // clock.
  EXPECT_EQ(take(), (Seen{"pam0 peekPkt set", "pam0 peekPktCount 1", "pam0 peekPkt null", "pam1 inputQueue 0",
                          "pam0 writableCount"}));
  EXPECT_TRUE(traces_->contains("PamConnector", "PamConnector: enqueue, total packets: 1"));
  KelTest::ManualTime::set(1000.0 + tick / 2);
  pam0_->txPktIs(b_);  // the pending event is left where it is
  EXPECT_EQ(timeMin(), 1000.0 + tick);
  // One from creation plus one for each of the two sends.
  EXPECT_EQ(pam0_->writableCount(), 3u);
  EXPECT_EQ(pam0_->peekPktCount(), 2u);
  take();

  KelTest::ManualTime::advance(tick);
  // One event covers both packets but reports once per packet. Neither has been read yet, so the
  // queue still holds both.
  EXPECT_EQ(take(), (Seen{"pam1 readableCount", "pam1 readableCount"}));
  EXPECT_EQ(pam0_->readableCount(), 0u);
  EXPECT_EQ(timeMin(), Kel::infinity);
  EXPECT_EQ(pam1_->rxPkt(), a_);  // the very objects sent
  EXPECT_EQ(pam1_->rxPkt(), b_);
  EXPECT_FALSE(pam1_->rxPkt());
  // The third rxPkt() found the queue empty and left no entry.
  EXPECT_EQ(take(), (Seen{"pam1 inputQueue 0", "pam1 inputQueue 1"}));
  // Only the fixture's own reference is left once the packet has been received.
  EXPECT_EQ(a_->references(), 1u);
  EXPECT_EQ(pam1_->txErrors() + pam1_->rxErrors() + pam0_->txDrops(), 0u);
}

TEST_F(PamConnectorTest, EachEventAnnouncesEveryQueuedPacketPam0First) {
  pam0_->txPktIs(a_);
  // The first packet is announced here but stays unread, so pam1 starts the next event with one
  // packet already waiting.
  KelTest::ManualTime::advance(tick);
  pam1_->txPktIs(b_);  // the next packet arms the next event
  pam0_->txPktIs(a_);
  EXPECT_EQ(timeMin(), 1000.0 + 2 * tick);
  // pam1's user receives inside the loop: the remaining count goes down.
  log1_->onReadable = [&] { pam1_->rxPkt(); };
  take();
  traces_->clear();
  KelTest::ManualTime::advance(tick);
  // pam1 holds the old packet and the new one, so it gets two reports, and each callback takes one
  // packet, from index 0 and then 1. pam0's packet was announced for the first time.
  EXPECT_EQ(take(), (Seen{"pam0 readableCount", "pam1 readableCount", "pam1 inputQueue 0", "pam1 readableCount",
                          "pam1 inputQueue 1"}));
  std::vector<std::string> texts;
  for (auto const& r : traces_->records("PamConnector")) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"PamConnector: handleClock pam0, total packets: 1",
                                             "PamConnector: handleClock pam0, remaining packets: 1",
                                             "PamConnector: handleClock pam1, total packets: 2",
                                             "PamConnector: handleClock pam1, remaining packets: 1",
                                             "PamConnector: handleClock pam1, remaining packets: 0"}));
  EXPECT_EQ(pam0_->rxPkt(), b_);
}

TEST_F(PamConnectorTest, AQueueRefusesOnlyOnceItHoldsMoreThanItsBound) {
  struct {
    U32 maxBuffer;
    // The bound is tested before adding, with "more than": at maxBuffer 3 the fourth packet still
    // enters, because the queue holds 3, and the fifth is refused.
    U32 queued;
  } const cases[] = {{0, 1}, {1024, 1025}, {3, 4}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.maxBuffer);
    Kel::Ptr<PamConnector> connector = newConnector();
    Kel::Ptr<PamConnectorPam> const tx = connector->pam("pam0");
    Kel::Ptr<PamConnectorPam> const rx = connector->pam("pam1");
    rx->maxBufferIs(c.maxBuffer);
    for (U32 i = 0; i < c.queued; ++i) tx->txPktIs(a_);
    EXPECT_EQ(rx->rxDrops(), 0u);
    traces_->clear();
    tx->txPktIs(b_);
    EXPECT_EQ(rx->inputQueues(), c.queued);
    // The refusal is charged to the receiver as rxDrops; the sender's txDrops and peekPktCount do
    // not move.
    EXPECT_EQ(rx->rxDrops(), 1u);
    EXPECT_EQ(tx->peekPktCount(), c.queued);
    EXPECT_EQ(tx->writableCount(), 1 + c.queued + 1);  // a refused packet raises it too
    EXPECT_EQ(tx->txDrops(), 0u);
    EXPECT_EQ(traces_->count("PamConnector", 2, dropTrace), 1u);
    // A refused packet is not kept by either end.
    EXPECT_EQ(b_->references(), 1u);

    // A refusal while the clock is idle arms nothing.
    KelTest::ManualTime::advance(tick);
    // The event from the accepted packets has now run, but nobody read them, so the queue is still
    // over its bound for the next send.
    ASSERT_EQ(connector->clock()->timeMin(), Kel::infinity);
    tx->txPktIs(b_);
    EXPECT_EQ(rx->rxDrops(), 2u);
    EXPECT_EQ(connector->clock()->timeMin(), Kel::infinity);
  }
}

TEST_F(PamConnectorTest, QueueOperationsKeepTheIndexesAndNotify) {
  EXPECT_EQ(pam1_->inputQueueEnq(a_), 0u);
  EXPECT_EQ(pam1_->inputQueueEnq(b_), 1u);
  EXPECT_EQ(pam1_->inputQueue(1), b_);
  // Clearing the last slot takes b_ out of the queue, so the dequeue after a_ finds nothing.
  pam1_->inputQueueIs(1, nullptr);
  EXPECT_EQ(pam1_->inputQueueDeq(), a_);
  EXPECT_FALSE(pam1_->inputQueueDeq());
  // Equal indexes mean an empty queue. They stay at 1 here and do not return to 0.
  EXPECT_EQ(pam1_->inputQueueMetadata(), (PamConnectorPam::InputQueueMetadata{1, 1}));
  pam1_->inputQueueMetadataIs({1, 1});  // told on every call
  EXPECT_EQ(take(), (Seen{"pam1 inputQueue 0", "pam1 inputQueue 1", "pam1 inputQueue 1", "pam1 inputQueue 0",
                          "pam1 inputQueueMetadata"}));
  EXPECT_EQ(PamConnectorPam::typeInfo().attr("pamConnector")->id, Orvan::Pam::endAttributeId);
}

TEST_F(PamConnectorTest, AnotherClockRunsTheHandlerOnceAndNoClockArmsNothing) {
  pam0_->txPktIs(a_);
  take();
  Kel::Ptr<Kel::Clock> other = Kel::Clock::clockNew();
  // Changing the clock runs the handler immediately. The packet is not read, so the moved event
  // announces it a second time.
  connector_->clockIs(other);
  EXPECT_EQ(take(), Seen{"pam1 readableCount"});
  KelTest::ManualTime::advance(tick);  // the pending event moved along
  EXPECT_EQ(take(), Seen{"pam1 readableCount"});
  connector_->clockDel();
  EXPECT_EQ(connector_->clock(), nullptr);
  pam0_->txPktIs(b_);
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);
  // Without a clock the packet is still queued; only the event is missing.
  EXPECT_EQ(pam1_->inputQueues(), 2u);
}

TEST_F(PamConnectorTest, ANullClockOrEndIsRefused) {
  {
    KelTest::LiveObjects live;
    EXPECT_THROW(Orvan::pamConnectorFactory(nullptr, nullptr), Kel::RangeException);
  }
  // The refusal must leave the two existing ends in place.
  EXPECT_THROW(connector_->pamIs(nullptr), Kel::RangeException);
  EXPECT_EQ(connector_->pams(), 2u);
}

// Ways an end loses its peer or its connector while its user still holds it.
struct Loss {
  char const* name;
  // Takes the handle by reference so that a case can release the connector itself.
  std::function<void(Kel::Ptr<PamConnector>&)> cut;
  bool pam0Left;  // pam0 left the connector too
};

Loss const losses[] = {
    {"connector released", [](Kel::Ptr<PamConnector>& c) { c = nullptr; }, true},
    {"peer removed", [](Kel::Ptr<PamConnector>& c) { c->pamDel("pam1"); }, false},
    {"peer replaced", [](Kel::Ptr<PamConnector>& c) { c->pamIs(new PamConnectorPam("pam1", c.ptr())); }, false},
    {"every end removed", [](Kel::Ptr<PamConnector>& c) { c->pamDelAll(); }, true},
};

TEST_F(PamConnectorTest, AnEndThatLostItsPeerOrConnectorDropsWhatItSends) {
  for (Loss const& loss : losses) {
    SCOPED_TRACE(loss.name);
    KelTest::LiveObjects live;
    Kel::Ptr<PamConnector> connector = newConnector();
    Kel::Ptr<PamConnectorPam> const p0 = connector->pam("pam0");
    Kel::Ptr<PamConnectorPam> const p1 = connector->pam("pam1");
    p1->txPktIs(a_);  // queued at pam0 when the link goes
    // Removes the event that the send above armed, so the final check can expect no armed timer.
    connector->clockDel();
    loss.cut(connector);
    // Holds for the replaced peer too: the new pam1 is not linked to the pam0 that lost its
    // partner.
    EXPECT_EQ(p0->otherEnd(), nullptr);
    EXPECT_EQ(p1->otherEnd(), nullptr);
    EXPECT_EQ(p1->pamConnector(), nullptr);
    EXPECT_EQ(p0->pamConnector(), loss.pam0Left ? nullptr : connector.ptr());
    traces_->clear();
    for (auto const& end : {p0, p1}) {
      end->txPktIs(b_);
      EXPECT_EQ(end->txErrors(), 1u);
      // p1 has one more from its send before the cut. A send without a peer adds a txError but no
      // writable increment, unlike a refusal by a full queue.
      EXPECT_EQ(end->writableCount(), 1u + (end == p1 ? 1 : 0));
    }
    EXPECT_EQ(traces_->count("PamConnector", 2, dropTrace), 2u);
    EXPECT_EQ(b_->references(), 1u);
    // What was queued before the cut can still be received.
    EXPECT_EQ(p0->rxPkt(), a_);
    EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);
  }
}

TEST_F(PamConnectorTest, AUserMayReleaseTheConnectorWhileItDelivers) {
  pam0_->txPktIs(a_);
  pam0_->txPktIs(b_);
  // The hook runs twice. The first call reads a_ and releases the connector in the middle of its
  // delivery loop; the second reads b_, and its release finds the handle already null.
  log1_->onReadable = [&] {
    pam1_->rxPkt();
    connector_ = nullptr;
  };
  KelTest::ManualTime::advance(tick);
  EXPECT_FALSE(connector_);
  EXPECT_EQ(pam1_->readableCount(), 2u);  // the count taken before the loop stands
  EXPECT_EQ(pam1_->pamConnector(), nullptr);
  EXPECT_EQ(pam1_->rxPkt(), nullptr);
}

TEST(PamConnectorDeathTest, PreconditionsOfASend) {
  Kel::Ptr<PamConnector> c = Orvan::pamConnectorFactory(nullptr, Kel::activityManager()->clock());
  // Names the connector but was not added with pamIs, so it never had a peer. Sending then aborts,
  // whereas an end that lost its peer counts an error.
  Kel::Ptr<PamConnectorPam> lone = new PamConnectorPam("lone", c.ptr());
  Pkt::Ptr pkt = Orvan::globalPktManager()->newPkt();
  EXPECT_DEATH(lone->txPktIs(pkt), "PamConnector: otherEnd\\(\\)");
  EXPECT_DEATH(c->pam("pam0")->txPktIs(nullptr), "PamConnector: pkt != __null");
  // Arming an event is allowed only while the connector is initialized.
  c->initializedIs(false);
  EXPECT_DEATH(c->doScheduleEvent(), "PamConnector: initialized\\(\\)");
}

}  // namespace
