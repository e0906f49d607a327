// The table entity: counters, change counts and notifications of its operations, the
// readers' deliveries, and the corruption paths.
#include "VrfTestSupport.h"

#include <Fenna/Exception.h>
#include <Kel/Exception.h>
#include <Vibro/Vibro.h>

#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using namespace VrfTest;

// Records what a Status tells its listeners, in order of arrival, so that tests can compare exact
// sequences. Tests clear ids between steps to look at one step's deliveries alone.
struct Listener : Status::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onVrfIdToName(VrfId id) override {
    ids.push_back(id.value());
    // The identifier is recorded before the throw, so a failing listener still shows that it was
    // called; the exception itself comes back through onNotificationException.
    if (throws) throw std::runtime_error("listener failed");
  }
  void onVrfIdToNamekelImmediate() override { ++wholes; }
  void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }
  std::vector<U32> ids;
  std::vector<Kel::AttributeId> failures;
  int wholes = 0;
  bool throws = false;
};

// The tests compare exact totals, so an operation added to a test shifts every count expected
// after it.
U64 counter(char const* name) { return Vibro::writer()->counter(name); }

class VrfStatusTest : public VrfFixture {};

TEST_F(VrfStatusTest, FreshStatusIsBoundButNotAttached) {
  auto s = statusFactory("vrf");
  EXPECT_EQ(s->name(), "vrf");
  EXPECT_FALSE(s->vrfIdToNameControl().attached());
  EXPECT_EQ(s->vrfIdToNameControl().tableName(), "vrfIdToName");
  // A lookup without an attached table gives the default entry instead of failing.
  EXPECT_EQ(s->vrfIdToName(VrfId(1)), VrfEntry());
  EXPECT_STREQ(s->fwkType().name(), "Vrf::VrfIdMap::Status");
  EXPECT_EQ(s->fwkType().attr("vrfIdToName")->id, 258u);
  EXPECT_EQ(s->fwkType().attr("vrfIdToNameControl")->id, 259u);
  s->parentIs(proc_.ptr());
  // The path is put together from the parent, the entity and the table name, so the parent has to
  // be set first.
  EXPECT_EQ(s->vrfIdToNameControl().path(), "proc/vrf/vrfIdToName");
}

TEST_F(VrfStatusTest, OperationsCountChangeAndNotify) {
  auto s = writerStatus();
  Kel::Ptr<Listener> l = new Listener(s.ptr());
  U64 v = s->version();
  s->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));
  s->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));  // identical: counted and notified again
  s->vrfIdToNameIs(VrfEntry(VrfId(2), "blue"));
  EXPECT_EQ(s->version(), v + 3);
  EXPECT_EQ(l->ids, (std::vector<U32>{1, 1, 2}));
  EXPECT_EQ(counter("vrfIdToNameIs"), 3u);
  EXPECT_EQ(s->vrfIdToName(VrfId(2)), VrfEntry(VrfId(2), "blue"));
  EXPECT_EQ(s->vrfIdToNames(), 2u);

  // An absent identifier: the default entry, one deletion counted, nobody told.
  l->ids.clear();
  VrfEntry gone = s->vrfIdToNameDel(VrfId(9));
  EXPECT_EQ(gone, VrfEntry());
  // The default entry carries the null identifier, 4294967295, and not 0, because 0 is the valid
  // identifier of the row "default".
  EXPECT_EQ(gone.key().value(), 4294967295u);
  EXPECT_EQ(gone.nameArray().used(), 0u);
  EXPECT_EQ(counter("vrfIdToNameDel"), 1u);
  EXPECT_TRUE(l->ids.empty());
  EXPECT_EQ(s->version(), v + 3);

  EXPECT_EQ(s->vrfIdToNameDel(VrfId(1)), VrfEntry(VrfId(1), "red"));
  EXPECT_EQ(l->ids, (std::vector<U32>{1}));
  Status::VrfIdToNameIterator end;
  EXPECT_EQ(s->vrfIdToNameDel(end), VrfEntry());  // an iterator on no row
  // Three calls are counted though only one removed a row: absent 9, present 1 and the iterator on
  // no row.
  EXPECT_EQ(counter("vrfIdToNameDel"), 3u);
  // Three writes and the one deletion that found its row make four.
  EXPECT_EQ(counter("vrfIdToNameNotify"), 4u);
}

TEST_F(VrfStatusTest, DelAllRemovesRowByRowEachNotified) {
  auto s = writerStatus();
  Kel::Ptr<Listener> l = new Listener(s.ptr());
  // On an empty table nothing is counted, unlike a single deletion of an absent identifier, which
  // counts one.
  s->vrfIdToNameDelAll();
  EXPECT_TRUE(l->ids.empty());
  EXPECT_EQ(counter("vrfIdToNameDel"), 0u);
  for (U32 id : {3, 4, 5}) s->vrfIdToNameIs(VrfEntry(VrfId(id), "v" + std::to_string(id)));
  l->ids.clear();
  s->vrfIdToNameDelAll();
  // The set leaves the order of removal open, and the size check below rules out a row being
  // notified twice.
  EXPECT_EQ(std::set<U32>(l->ids.begin(), l->ids.end()), (std::set<U32>{3, 4, 5}));
  EXPECT_EQ(l->ids.size(), 3u);
  EXPECT_EQ(counter("vrfIdToNameDel"), 3u);
  EXPECT_EQ(s->vrfIdToNames(), 0u);
}

TEST_F(VrfStatusTest, ThrowingNotifieeGetsItsExceptionAndTheNextIsStillCalled) {
  auto s = writerStatus();
  Kel::Ptr<Listener> first = new Listener(s.ptr());
  Kel::Ptr<Listener> second = new Listener(s.ptr());
  first->throws = true;
  s->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));
  // The failure names the attribute being notified and goes to the listener that threw, not to its
  // neighbour.
  EXPECT_EQ(first->failures, (std::vector<Kel::AttributeId>{Status::vrfIdToNameId}));
  EXPECT_EQ(second->ids, (std::vector<U32>{1}));
  EXPECT_TRUE(second->failures.empty());
}

TEST_F(VrfStatusTest, FullTableCountsTheAttemptOnly) {
  // Room for two rows, so the third write below is the one refused.
  auto s = writerStatus(2);
  Kel::Ptr<Listener> l = new Listener(s.ptr());
  s->vrfIdToNameIs(VrfEntry(VrfId(1), "a"));
  s->vrfIdToNameIs(VrfEntry(VrfId(2), "b"));
  U64 v = s->version();
  EXPECT_THROW(s->vrfIdToNameIs(VrfEntry(VrfId(3), "c")), Kel::MemoryLimitExceededException);
  // The attempt is counted before the table refuses it: three writes counted, two stored, with
  // version and listeners untouched by the third.
  EXPECT_EQ(counter("vrfIdToNameIs"), 3u);
  EXPECT_EQ(s->version(), v);
  EXPECT_EQ(l->ids, (std::vector<U32>{1, 2}));
  EXPECT_EQ(s->vrfIdToName(VrfId(3)), VrfEntry());
}

TEST_F(VrfStatusTest, CommitPublishesTheStagedRow) {
  auto s = writerStatus();
  Kel::Ptr<Listener> l = new Listener(s.ptr());
  // The slot belongs to the table and is filled in place; until the commit, lookups of 4 still
  // give the default entry.
  VrfEntry* slot = s->vrfIdToNameTable().directWrite(VrfId(4));
  *slot = VrfEntry(VrfId(4), "green");
  EXPECT_EQ(s->vrfIdToName(VrfId(4)), VrfEntry());
  s->vrfIdToNameCommit(slot);
  EXPECT_EQ(s->vrfIdToName(VrfId(4)), VrfEntry(VrfId(4), "green"));
  EXPECT_EQ(l->ids, (std::vector<U32>{4}));
  // A commit counts as an ordinary write and notifies like one.
  EXPECT_EQ(counter("vrfIdToNameIs"), 1u);
}

// A reader hears of each changed row a turn later, and of the table as a whole when it
// attached before the writer made the table.
TEST_F(VrfStatusTest, ReaderIsFedOnLaterTurns) {
  auto r = readerStatus();
  Kel::Ptr<Listener> rl = new Listener(r.ptr());
  auto w = writerStatus();
  EXPECT_EQ(r->vrfIdToNameControl().mode(), KelDrumo::Mode::read);
  w->vrfIdToNameIs(VrfEntry(VrfId(0), "default"));
  w->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));
  // By the time the whole-table notice arrives, the rows written so far have been delivered one by
  // one as well.
  ASSERT_TRUE(KelTest::runUntil([&] { return rl->wholes == 1; }));
  EXPECT_EQ(std::set<U32>(rl->ids.begin(), rl->ids.end()), (std::set<U32>{0, 1}));
  rl->ids.clear();
  w->vrfIdToNameDel(VrfId(1));
  w->vrfIdToNameIs(VrfEntry(VrfId(2), "blue"));
  // No turn has run since the two changes, so the reader must still be silent; runUntil below lets
  // the deliveries through.
  EXPECT_TRUE(rl->ids.empty());
  ASSERT_TRUE(KelTest::runUntil([&] { return rl->ids.size() >= 2; }));
  EXPECT_EQ(std::set<U32>(rl->ids.begin(), rl->ids.end()), (std::set<U32>{1, 2}));
  EXPECT_EQ(rowsOf(*r), (std::map<U32, std::string>{{0, "default"}, {2, "blue"}}));
  EXPECT_THROW(r->vrfIdToNameIs(VrfEntry(VrfId(3), "x")), Fenna::AssertException);
}

// Rows travel between processes as bytes, padding included: a row built, one read back
// (copied straight into the row returned) and the absent one hold no byte that was never set,
// whatever the memory they were built in held before.
TEST_F(VrfStatusTest, RowsHoldNoByteLeftUnset) {
  auto w = writerStatus();
  auto r = readerStatus();
  Kel::Ptr<Listener> rl = new Listener(r.ptr());
  w->vrfIdToNameIs(VrfEntry(VrfId(2), "blue"));
  // Without this wait the reader might look up 2 before the row has reached it and return the
  // absent entry.
  ASSERT_TRUE(KelTest::runUntil([&] { return !rl->ids.empty(); }));
  // Builds an entry in memory prefilled with one byte value and returns all its bytes. The entry
  // make returns is constructed directly in that buffer, without a copy in between, so a padding
  // byte nobody sets keeps the fill value.
  auto imageIn = [](U8 fill, auto const& make) {
    alignas(VrfEntry) U8 bytes[sizeof(VrfEntry)];
    std::memset(bytes, fill, sizeof bytes);
    ::new (static_cast<void*>(bytes)) VrfEntry(make());
    return std::vector<U8>(bytes, bytes + sizeof bytes);
  };
  auto check = [&](char const* name, auto const& make, auto const& want) {
    SCOPED_TRACE(name);
    // The two sides start from different fills, so an unset byte shows up as 0xA5 on the left
    // against 0 on the right.
    EXPECT_EQ(imageIn(0xA5, make), imageIn(0, want));
  };
  auto const blue = [] { return VrfEntry(VrfId(2), "blue"); };
  auto const absent = [] { return VrfEntry(); };
  check("a row built", blue, blue);
  check("a row the writer reads", [&] { return w->vrfIdToName(VrfId(2)); }, blue);
  check("a row a reader reads", [&] { return r->vrfIdToName(VrfId(2)); }, blue);
  check("an absent row, writer", [&] { return w->vrfIdToName(VrfId(9)); }, absent);
  check("an absent row, reader", [&] { return r->vrfIdToName(VrfId(9)); }, absent);
}

TEST_F(VrfStatusTest, CorruptionReachesTheHandlerThenFailsOrGivesTheDefaultEntry) {
  auto s = writerStatus();
  s->vrfIdToNameIs(VrfEntry(VrfId(1), "red"));
  auto r = readerStatus();
  std::vector<std::string> reports;
  auto& table = s->vrfIdToNameTable();
  table.corruptionHandlerIs([&](Kel::String8 const& m) { reports.push_back(m); });
  // One injection is used up by one table operation, so each case injects its own just before the
  // call under test.
  auto inject = [&](char const* what) { table.injectCorruption(std::string("corrupt ") + what); };
  struct Case {
    char const* name;
    std::function<void()> op;
    std::string assertText;  // empty: no exception
  } const cases[] = {
      {"write", [&] { inject("write"); s->vrfIdToNameIs(VrfEntry(VrfId(2), "blue")); },
       "DrumoMap::safeWrite() in no man's land"},
      {"remove", [&] { inject("remove"); s->vrfIdToNameDel(VrfId(1)); }, "DrumoMap::safeRemove() in no man's land"},
      {"commit",
       [&] {
         // The slot is taken before the corruption is injected, so that the commit meets it and
         // not directWrite.
         VrfEntry* slot = table.directWrite(VrfId(1));
         inject("commit");
         s->vrfIdToNameCommit(slot);
       },
       "DrumoMap::directCommit() in no man's land"},
      {"lookup", [&] { inject("lookup"); EXPECT_EQ(s->vrfIdToName(VrfId(1)), VrfEntry()); }, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // For the lookup the expected text is empty: it reports to the handler but does not throw.
    EXPECT_EQ(KelTest::assertText(c.op), c.assertText);
    EXPECT_EQ(reports, std::vector<std::string>{std::string("corrupt ") + c.name});
  }
  // The failed removal and the failed commit have left row 1 as it was.
  EXPECT_EQ(s->vrfIdToName(VrfId(1)), VrfEntry(VrfId(1), "red"));
  // A reader without a handler: the default entry and a level-0 "Drumo" trace.
  r->vrfIdToNameTable().injectCorruption("reader corrupt");
  EXPECT_EQ(r->vrfIdToName(VrfId(1)), VrfEntry());
  EXPECT_EQ(traces_->count("Drumo", 0, "reader corrupt"), 1u);
  // The corruption was spent on the read before, so the same lookup now finds the row.
  EXPECT_EQ(r->vrfIdToName(VrfId(1)), VrfEntry(VrfId(1), "red"));
}

}  // namespace
