/*
 * Checks the base packet module through a scripted subclass: counters, attribute numbering,
 * receive and send, the two indexed collections, and how notifiees are told. The fixture gives its
 * tests a fresh module with a Log attached before the first write. Log::take() returns the
 * recorded callbacks and empties the record, so an expectation covers only what happened since the
 * previous take, and moving one changes what the next sees. The packets a_ and b_ are compared by
 * identity, and a reference count of 1 means that only the fixture still holds them.
 */
#include "PamTestSupport.h"

#include <KelTest/Fixture.h>
#include <Orvan/Pam.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Orvan::Pam;
using Orvan::Pkt;
using PamTest::Log;
using PamTest::ScriptedPam;
using PamTest::Seen;

class PamTest : public KelTest::PlatformTest {
 protected:
  Kel::Ptr<ScriptedPam> pam_ = new ScriptedPam();
  // Must stay below pam_: members are initialised in declaration order, and the Log attaches to
  // the module as it is built.
  Kel::Ptr<Log> log_ = new Log(pam_);
  Pkt::Ptr a_ = Orvan::globalPktManager()->newPkt();
  Pkt::Ptr b_ = Orvan::globalPktManager()->newPkt();
};

// Pointers to members let one test body run over the whole table. The name serves twice, as the
// key of the attribute lookup and as the text Log records, so it has to match both.
struct Counter {
  char const* name;
  U32 (Pam::*value)() const noexcept;
  void (Pam::*is)(U32);
  U32 (Pam::*inc)(U32);
  Pam::AttrId id;
};

Counter const counters[] = {
    {"readableCount", &Pam::readableCount, &Pam::readableCountIs, &Pam::readableCountInc, Pam::readableCountId},
    {"writableCount", &Pam::writableCount, &Pam::writableCountIs, &Pam::writableCountInc, Pam::writableCountId},
    {"txDrops", &Pam::txDrops, &Pam::txDropsIs, &Pam::txDropsInc, Pam::txDropsId},
    {"txErrors", &Pam::txErrors, &Pam::txErrorsIs, &Pam::txErrorsInc, Pam::txErrorsId},
    {"rxErrors", &Pam::rxErrors, &Pam::rxErrorsIs, &Pam::rxErrorsInc, Pam::rxErrorsId},
};

TEST_F(PamTest, CountersNotifyOnChangeOnlyAndWrap) {
  Pam& pam = *pam_;
  for (Counter const& c : counters) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pam::typeInfo().attr(c.name)->id, Kel::AttributeId(c.id));
    EXPECT_EQ((pam.*c.value)(), 0u);
    (pam.*c.is)(5);
    EXPECT_EQ((pam.*c.value)(), 5u);
    EXPECT_EQ(log_->take(), Seen{c.name});
    (pam.*c.is)(5);
    EXPECT_EQ((pam.*c.inc)(0), 5u);
    // Writing the 5 already held and adding 0 both leave the value as it was, so neither is heard.
    EXPECT_EQ(log_->take(), Seen{});
    EXPECT_EQ((pam.*c.inc)(2), 7u);
    EXPECT_EQ(log_->take(), Seen{c.name});
    (pam.*c.is)(4294967295u);
    // Discards the callback for the jump from 7 to the maximum, so that the next take shows the
    // wrap from 4294967295 to 0 alone.
    log_->take();
    EXPECT_EQ((pam.*c.inc)(1), 0u);
    EXPECT_EQ((pam.*c.value)(), 0u);
    EXPECT_EQ(log_->take(), Seen{c.name});
  }
  // take() leaves failures untouched, so this one check covers the whole loop.
  EXPECT_TRUE(log_->failures.empty());
}

TEST_F(PamTest, AttributeIdsFollowTheContractsOrder) {
  char const* const names[] = {"readableCount", "writableCount", "rxPkt",      "txPkt",       "txDrops",    "txErrors",
                               "rxErrors",      "rxPktHolder",   "doGetRxPkt", "savedPacket", "savedPacketRx"};
  Kel::AttributeId id = Kel::firstAttributeId;
  for (char const* name : names) EXPECT_EQ(Pam::typeInfo().attr(name)->id, id++) << name;
  // The last post-increment leaves id one past savedPacketRx; equality here shows that the list
  // reaches the end of the range without a gap.
  EXPECT_EQ(id, Pam::endAttributeId);
  EXPECT_STREQ(pam_->fwkType().name(), "Orvan::Pam");
}

TEST_F(PamTest, RxPktTakesWhatTheReceiveStepLeftAndEmptiesTheHolder) {
  pam_->incoming = {a_, b_};
  EXPECT_EQ(pam_->rxPkt(), a_);
  // The packet moves out of the holder; one left behind would come back from the next receive that
  // finds nothing.
  EXPECT_FALSE(pam_->rxPktHolder());
  EXPECT_EQ(pam_->rxPkt(), b_);
  EXPECT_FALSE(pam_->rxPkt());
  EXPECT_FALSE(pam_->rxPktHolder());
  // The empty receive ran the step too: two packets and one null make three.
  EXPECT_EQ(pam_->receives, 3);

  // The base send keeps the packet and counts nothing.
  pam_->txPktIs(a_);
  EXPECT_EQ(pam_->txPkt(), a_);
  pam_->txPktIs(nullptr);
  EXPECT_FALSE(pam_->txPkt());
  EXPECT_EQ(log_->take(), Seen{});
  EXPECT_EQ(a_->references(), 1u);
}

TEST_F(PamTest, SavedPacketNotifiesOnlyRealChanges) {
  pam_->savedPacketIs(3, a_);
  pam_->savedPacketIs(3, a_);        // the same packet again
  pam_->savedPacketIs(9, nullptr);   // null over nothing
  EXPECT_FALSE(pam_->savedPacketDel(5));  // never written
  EXPECT_FALSE(pam_->savedPacketDel(200));
  // Five calls but one change: only the first write to index 3 altered an entry.
  EXPECT_EQ(log_->take(), Seen{"savedPacket 3"});
  EXPECT_EQ(pam_->savedPacket(3), a_);
  EXPECT_FALSE(pam_->savedPacket(0));
  EXPECT_FALSE(pam_->savedPacket(65535));

  pam_->savedPacketIs(3, nullptr);  // null over a packet
  EXPECT_EQ(a_->references(), 1u);
  pam_->savedPacketIs(1, a_);
  pam_->savedPacketIs(65535, b_);
  EXPECT_EQ(pam_->savedPacket(65535), b_);
  EXPECT_EQ(log_->take(), (Seen{"savedPacket 3", "savedPacket 1", "savedPacket 65535"}));

  // By iterator: one past the highest index is past the end.
  Pam::SavedPacketIterator end = pam_->savedPacketIter(65535);
  // 65535 is the largest U16, so a wrapping increment would land on entry 0; the iterator has to
  // become invalid instead.
  ++end;
  EXPECT_FALSE(end.valid());
  EXPECT_FALSE(pam_->savedPacketDel(end));
  EXPECT_EQ(pam_->savedPacketDel(pam_->savedPacketIter(1)), a_);
  EXPECT_EQ(log_->take(), Seen{"savedPacket 1"});

  pam_->savedPacketIs(7, a_);
  pam_->savedPacketDelAll();  // tells only the entries that held a packet
  // The first 7 is the write, then the deletions follow in index order. Entries 1 and 3 were
  // emptied earlier and stay silent.
  EXPECT_EQ(log_->take(), (Seen{"savedPacket 7", "savedPacket 7", "savedPacket 65535"}));
  EXPECT_FALSE(pam_->savedPacket(7));
  EXPECT_EQ(a_->references(), 1u);
  EXPECT_EQ(b_->references(), 1u);
}

// Here false plays the part that null plays for savedPacket: it is what an unwritten index reads
// as, and writing it there is no change.
TEST_F(PamTest, SavedPacketRxNotifiesOnlyRealChanges) {
  pam_->savedPacketRxIs(2, true);
  pam_->savedPacketRxIs(2, true);
  pam_->savedPacketRxIs(8, false);  // false over nothing
  EXPECT_FALSE(pam_->savedPacketRxDel(4));
  EXPECT_FALSE(pam_->savedPacketRxDel(300));
  EXPECT_EQ(log_->take(), Seen{"savedPacketRx 2"});
  EXPECT_TRUE(pam_->savedPacketRx(2));
  EXPECT_FALSE(pam_->savedPacketRx(1));

  pam_->savedPacketRxIs(2, false);
  pam_->savedPacketRxIs(65535, true);
  EXPECT_TRUE(pam_->savedPacketRx(65535));
  EXPECT_EQ(log_->take(), (Seen{"savedPacketRx 2", "savedPacketRx 65535"}));

  Pam::SavedPacketRxIterator end = pam_->savedPacketRxIter(65535);
  ++end;
  EXPECT_FALSE(pam_->savedPacketRxDel(end));
  pam_->savedPacketRxIs(0, true);
  pam_->savedPacketRxDelAll();
  EXPECT_EQ(log_->take(), (Seen{"savedPacketRx 0", "savedPacketRx 0", "savedPacketRx 65535"}));
  // Entry 0 already went with savedPacketRxDelAll(), so deleting it again returns false and tells
  // nobody.
  EXPECT_FALSE(pam_->savedPacketRxDel(pam_->savedPacketRxIter(0)));
  EXPECT_TRUE(log_->take().empty());
}

// Throws from its readable callback; drops the notifiee it is given from its writable one.
struct Unruly : Log {
  using Log::Log;
  // Points at the caller's own smart pointer, so clearing it gives up the caller's reference. Null
  // means there is nothing to drop.
  Kel::Ptr<Log>* victim = nullptr;
  void onReadableCount() override {
    Log::onReadableCount();
    throw std::runtime_error("unruly");
  }
  void onWritableCount() override {
    Log::onWritableCount();
    if (victim) *victim = nullptr;
  }
};

struct Tally : Log {
  using Log::Log;
  // The count lives outside the object, because the test reads it after the Tally is gone. It must
  // be set before the first writable event, which dereferences it unchecked.
  int* writables = nullptr;
  void onWritableCount() override { ++*writables; }
};

TEST_F(PamTest, AThrowingNotifieeIsToldAndADroppedOneIsSkipped) {
  // Detaches the fixture's Log, so that the three notifiees made below are the only ones.
  log_ = nullptr;
  int victimWritables = 0;
  Kel::Ptr<Unruly> first = new Unruly(pam_);
  Kel::Ptr<Tally> tally = new Tally(pam_);
  tally->writables = &victimWritables;
  Kel::Ptr<Log> second = tally;
  // Leaves second as the sole reference to the Tally.
  tally = nullptr;
  Kel::Ptr<Log> third = new Log(pam_);

  EXPECT_EQ(pam_->readableCountInc(1), 1u);  // the writer never sees the exception
  // The failure is reported to the notifiee that threw, and the two after it are still told.
  EXPECT_EQ(first->failures, std::vector<Kel::AttributeId>{Pam::readableCountId});
  EXPECT_EQ(second->take(), Seen{"readableCount"});
  EXPECT_EQ(third->take(), Seen{"readableCount"});

  first->victim = &second;  // its last reference, dropped by first within the pass
  pam_->writableCountInc(1);
  EXPECT_EQ(first->take(), (Seen{"readableCount", "writableCount"}));
  EXPECT_FALSE(second);
  // It would be 1 had second been told before first dropped it.
  EXPECT_EQ(victimWritables, 0);
  EXPECT_EQ(third->take(), Seen{"writableCount"});
  EXPECT_EQ(pam_->notifiees(), 2u);
}

struct BarePam : Pam {
  BarePam() : Pam("bare") {}
};

// BarePam inherits the base receive step, which ends the process; the death test runs it in a
// child process and matches the text on its standard error.
TEST(PamDeathTest, TheBaseReceiveStepIsAPreconditionFailure) {
  Kel::Ptr<BarePam> pam = new BarePam();
  EXPECT_DEATH(pam->rxPkt(), "Pam: 0 && \"Need to implement doGetRxPkt in a derived class\"");
}

}  // namespace
