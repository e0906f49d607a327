// The writer: allocation, withdrawal, restart, reset, wrap-around, overflow, the names a row
// cannot hold, and its refusals.
#include "VrfTestSupport.h"

#include <Fenna/Exception.h>
#include <Kel/Exception.h>
#include <Quib/Shared.h>
#include <Vibro/Vibro.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace {

using namespace VrfTest;

// The traces start with this signature, so a change to the method's declaration changes the
// expected texts as well.
char const vrfIsSig[] = "const Vrf::VrfIdMap::VrfId Vrf::VrfIdMap::Writer::vrfIs(Kel::String)";

// Adds a view of the shared region that bypasses the writer, so tests can check or set the stored
// identifier even when no writer is alive.
class VrfWriterTest : public VrfFixture {
 protected:
  // The last identifier the region "w" holds.
  U32 region() {
    Quib::Shared r("w", "w", true, 0, false);
    return *static_cast<U32*>(r.attach(4, 0));
  }
  // Chooses where the next writer goes on: with 7 stored, its first new name gets 8.
  void regionIs(U32 v) {
    Quib::Shared r("w", "w", true, 0, false);
    *static_cast<U32*>(r.attach(4, 0)) = v;
  }
};

TEST_F(VrfWriterTest, FreshWriterPublishesDefaultAndCountsUp) {
  auto s = writerStatus();
  auto w = writerFactory(s, "w");
  EXPECT_TRUE(w->initialized());
  EXPECT_NE(w->shmem(), nullptr);
  EXPECT_EQ(rowsOf(*s), (std::map<U32, std::string>{{0, "default"}}));
  EXPECT_EQ(w->vrfIs("red"), VrfId(1));
  EXPECT_EQ(w->vrfIs("blue"), VrfId(2));
  // Taken before the repeated calls, so that an unchanged counter proves they wrote no row, which
  // equal identifiers alone would not show.
  U64 writes = Vibro::writer()->counter("vrfIdToNameIs");
  EXPECT_EQ(w->vrfIs("red"), VrfId(1));  // known: no row is written again
  EXPECT_EQ(w->vrfIs("default"), VrfId(0));
  EXPECT_EQ(Vibro::writer()->counter("vrfIdToNameIs"), writes);
  EXPECT_EQ(w->vrfIs("green"), VrfId(3));  // "default" consumed nothing
  EXPECT_EQ(region(), 3u);
  EXPECT_EQ(rowsOf(*s), (std::map<U32, std::string>{{0, "default"}, {1, "red"}, {2, "blue"}, {3, "green"}}));
  EXPECT_EQ(w->vrfNameToId("blue"), VrfId(2));
  EXPECT_EQ(w->vrfNameToId("absent"), VrfId::null());
  EXPECT_EQ(w->vrfNameToIds(), 4u);
}

TEST_F(VrfWriterTest, WithdrawnIdentifiersAreNotHandedOutAgain) {
  auto s = writerStatus();
  auto w = writerFactory(s, "w");
  w->vrfIs("red");
  w->vrfIs("blue");
  w->vrfDel("red");
  // A row that is gone reads as a default-built entry, with the null key and no name.
  EXPECT_EQ(s->vrfIdToName(VrfId(1)), VrfEntry());
  EXPECT_EQ(w->vrfNameToId("red"), VrfId::null());
  // "red" had 1 and "blue" 2. Withdrawing 1 does not turn the count back, so the same name returns
  // under 3.
  EXPECT_EQ(w->vrfIs("red"), VrfId(3));
  // Nothing to withdraw: "default", an unknown name, a name recorded with 0 or null.
  w->vrfNameToIdIs("zero", VrfId(0));
  w->vrfNameToIdIs("none", VrfId::null());
  U64 dels = Vibro::writer()->counter("vrfIdToNameDel");
  // These four must leave the table alone; above all, "zero" maps to 0, and deleting by that
  // identifier would remove the row of "default".
  for (char const* name : {"default", "unknown", "zero", "none"}) w->vrfDel(name);
  EXPECT_EQ(Vibro::writer()->counter("vrfIdToNameDel"), dels);
  EXPECT_EQ(s->vrfIdToName(VrfId(0)), VrfEntry(VrfId(0), "default"));
  EXPECT_EQ(w->vrfIs("none"), VrfId(4));  // recorded as null: allocated afresh
}

TEST_F(VrfWriterTest, WrapAroundSkipsZeroNullAndUsedIdentifiers) {
  // The search starts at last + 1 and passes over null, 0 and identifiers with a row. From
  // 0xFFFFFFFE it meets 0xFFFFFFFF (null), then 0 ("default"), then 1, or 2 when 1 is used. From
  // 0xFFFFFFFD the next value, 0xFFFFFFFE, is still an ordinary identifier.
  struct Case {
    char const* name;
    U32 last;
    std::vector<U32> used;  // rows besides "default"
    U32 next;
  } const cases[] = {
      {"prepared wrap, rows 1 and 2", 0xFFFFFFFF, {1, 2}, 3},
      {"last 0xFFFFFFFE", 0xFFFFFFFE, {}, 1},
      {"last 0xFFFFFFFE, 1 used", 0xFFFFFFFE, {1}, 2},
      {"last 0xFFFFFFFD", 0xFFFFFFFD, {}, 0xFFFFFFFE},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = writerStatus();
    auto w = writerFactory(s, "w");
    // Written straight to the table, so the writer's name map knows nothing of these rows and only
    // the table can show that the identifiers are taken.
    for (U32 id : c.used) s->vrfIdToNameIs(VrfEntry(VrfId(id), "used" + std::to_string(id)));
    if (c.last == 0xFFFFFFFF)
      w->prepareVrfIdWrapAround();
    else
      *w->lastVrfIdPtr() = c.last;
    EXPECT_EQ(w->vrfIs("new"), VrfId(c.next));
    // Every case shares the table and the region "w"; without this, rows and the last identifier
    // would carry over into the next one.
    w->reset();
  }
}

TEST_F(VrfWriterTest, RestartedWriterKeepsNamesAndGoesOnAfterTheRegion) {
  auto s = writerStatus();
  {
    auto w = writerFactory(s, "w");
    w->vrfIs("red");
    // Releases the region but leaves the table's rows, from which the next writer learns "red"
    // again.
    w->doCleanup();
    EXPECT_EQ(w->shmem(), nullptr);
    EXPECT_EQ(w->lastVrfIdPtr(), nullptr);
  }
  EXPECT_EQ(::access((shm_.root() + "/w").c_str(), F_OK), 0);  // the region outlives its writer
  // The first writer left 1 here. A value no row accounts for shows that the region, not the
  // highest row, decides the next identifier.
  regionIs(7);
  auto w = writerFactory(s, "w");
  EXPECT_EQ(w->vrfIs("red"), VrfId(1));
  EXPECT_EQ(w->vrfIs("blue"), VrfId(8));
}

TEST_F(VrfWriterTest, ResetLeavesDefaultAndStartsFromOneAndReadersSeeIt) {
  auto s = writerStatus();
  auto w = writerFactory(s, "w");
  w->vrfIs("red");
  w->vrfIs("blue");
  auto r = readerStatus();
  auto map = nameToIdMapFactory();
  auto rm = reverseMapperFactory(r, map);
  // The mapper takes over the rows already in the table while it is being made; no loop turn is
  // needed for these.
  EXPECT_EQ(namesOf(*map), (std::map<std::string, U32>{{"default", 0}, {"red", 1}, {"blue", 2}}));
  w->reset();
  EXPECT_TRUE(w->initialized());
  EXPECT_EQ(rowsOf(*s), (std::map<U32, std::string>{{0, "default"}}));
  EXPECT_EQ(w->vrfNameToIds(), 1u);
  // With 0 stored, the next allocation gives 1, as in a fresh writer.
  EXPECT_EQ(region(), 0u);
  EXPECT_EQ(w->vrfIs("green"), VrfId(1));
  // Changes reach the reader only as the event loop turns, so the test runs it until the map
  // matches instead of comparing at once.
  ASSERT_TRUE(KelTest::runUntil([&] { return namesOf(*map) == std::map<std::string, U32>{{"default", 0}, {"green", 1}}; }))
      << ::testing::PrintToString(namesOf(*map));
}

// A name a row cannot hold exactly gets no identifier: "x" x 101 and "x" x 100 would share
// one row text, and a restarted writer would give the long name a second identifier.
TEST_F(VrfWriterTest, NamesNoRowHoldsExactlyAreRefusedBeforeAllocating) {
  auto s = writerStatus();
  auto w = writerFactory(s, "w");
  // The longest name a row holds whole, taken first so that the 101-byte case would collide with
  // its text.
  std::string const hundred(100, 'x');
  EXPECT_EQ(w->vrfIs(hundred), VrfId(1));
  struct Case {
    char const* name;
    std::string vrf;
  } const cases[] = {
      {"101 bytes", std::string(101, 'x')},
      {"150 bytes", std::string(150, 'y')},
      {"zero byte", std::string("re\0d", 4)},
      {"zero byte at the end", std::string("red\0", 4)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the count of one below belong to this case alone.
    traces_->clear();
    U64 writes = Vibro::writer()->counter("vrfIdToNameIs");
    EXPECT_EQ(w->vrfIs(c.vrf), VrfId::null());
    EXPECT_EQ(Vibro::writer()->counter("vrfIdToNameIs"), writes);
    EXPECT_EQ(traces_->count("VrfIdMap", 0,
                             std::string(vrfIsSig) + " refused: a name of " + std::to_string(c.vrf.size()) + " bytes"),
              1u);
    EXPECT_EQ(w->vrfNameToId(c.vrf), VrfId::null());
  }
  // A refusal leaves a trace but no log message, unlike an overflowing table.
  EXPECT_TRUE(logs_->records().empty());
  EXPECT_EQ(region(), 1u);  // nothing consumed
  EXPECT_EQ(w->vrfIs("next"), VrfId(2));
  // "default", the name of 100 bytes and "next"; none of the refused names left a row.
  EXPECT_EQ(rowsOf(*s).size(), 3u);
}

TEST_F(VrfWriterTest, FullTableLogsOverflowAndConsumesTheIdentifier) {
  // "default" takes one of the three places, so "a" and "b" fill the table and "c" is the first
  // without room.
  auto s = writerStatus(3);
  auto w = writerFactory(s, "w");
  EXPECT_EQ(w->vrfIs("a"), VrfId(1));
  EXPECT_EQ(w->vrfIs("b"), VrfId(2));
  EXPECT_EQ(w->vrfIs("c"), VrfId::null());
  auto logs = logs_->records("VRF_MAP_OVERFLOW");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "A VRF table used internally to map VRF names to VRF identifiers has overflowed at 3 values.");
  EXPECT_EQ(logs[0].severity, 3);
  EXPECT_EQ(w->vrfNameToId("c"), VrfId::null());
  // Frees a place, not an identifier: "c" fits now, but 3 was spent on the failed attempt and 1
  // belonged to "a".
  w->vrfDel("a");
  EXPECT_EQ(w->vrfIs("c"), VrfId(4));  // beyond the 3 the failed call took
  EXPECT_EQ(vrfMapOverflow.minInterval(), 0.0);
  EXPECT_EQ(vrfMapOverflow.burst(), 1.0);
  EXPECT_EQ(vrfMapOverflow.flags(), 0);
  EXPECT_STREQ(vrfMapOverflow.explanation(),
               "When this happens, the device may not be able to forward traffic in some VRFs. This is likely caused "
               "by configuring more VRFs that than the device can support, so a possible solution would be to "
               "unconfigure some VRFs.");
  EXPECT_STREQ(vrfMapOverflow.recommendedAction(), Kel::ContactSupport);
}

TEST_F(VrfWriterTest, TracesOfTheOperations) {
  auto s = writerStatus();
  auto w = writerFactory(s, "w");
  // Drops what making the writer traced, so the list below holds the four calls only.
  traces_->clear();
  w->vrfIs("red");
  w->vrfIs("red");
  w->vrfDel("red");
  w->doCleanup();
  std::vector<std::string> lines;
  for (auto const& r : traces_->records("VrfIdMap")) lines.push_back(std::to_string(r.level) + " " + r.name + ": " + r.text);
  // The first vrfIs traces its entry, the allocation and the result; the second finds the name and
  // traces its entry alone. Cleanup is traced at level 5, the others at 3.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string("3 <unknown>: ") + vrfIsSig + "red",
                       "3 <unknown>: const Vrf::VrfIdMap::VrfId Vrf::VrfIdMap::Writer::allocateVrfId() allocated vrfId 1",
                       std::string("3 <unknown>: ") + vrfIsSig + " vrfName: red vrfId: 1",
                       std::string("3 <unknown>: ") + vrfIsSig + "red",
                       "3 <unknown>: void Vrf::VrfIdMap::Writer::vrfDel(Kel::String)red",
                       "5 <unknown>: void Vrf::VrfIdMap::Writer::doCleanup()",
                   }));
}

TEST_F(VrfWriterTest, FactoryRefusesWhatIsNotTheTablesWriterBeforeTouchingTheRegion) {
  try {
    writerFactory(nullptr, "w");
    FAIL();
  } catch (Kel::RangeException const& e) {
    EXPECT_EQ(e.message(), "status");
  }
  // Here w is the writer's Status, not a Writer. It stays bound throughout, so the refusals below
  // depend on the status passed in, not on a table without a writer.
  auto w = writerStatus();
  auto reader = readerStatus();
  auto loose = statusFactory("loose");
  // One status is bound to the table as a reader, the other has no parent and so is not bound at
  // all; both get the same refusal.
  for (auto const& s : {reader, loose}) {
    try {
      writerFactory(s, "w");
      FAIL();
    } catch (Fenna::AssertException const& e) {
      EXPECT_STREQ(e.what(), "DrumoMap vrfIdToName: not attached as writer");
    }
  }
  // The region's file does not exist, so the status was checked before the region was created.
  EXPECT_NE(::access((shm_.root() + "/w").c_str(), F_OK), 0);
}

// The constructor publishes "default" after mapping its region: a failure there unmaps it.
TEST_F(VrfWriterTest, FailedConstructionLeavesNoRegionMapped) {
  auto s = writerStatus();
  // Set after the status is bound, so that it is the writer's own construction that runs into the
  // failure.
  s->vrfIdToNameTable().injectCorruption("corrupt at start");
  EXPECT_THROW(writerFactory(s, "w"), Fenna::AssertException);
  // The kernel lists the process's mappings here with the paths of their files, so a region still
  // mapped would show up by its path.
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(shm_.root() + "/w"), std::string::npos);
  EXPECT_EQ(traces_->count("Drumo", 0, "corrupt at start"), 1u);
}

TEST_F(VrfWriterTest, LocalMapOperations) {
  auto w = writerFactory(writerStatus(), "w");
  w->vrfNameToIdIs("a", VrfId(5));
  w->vrfNameToIdIs("a", VrfId(6));
  EXPECT_EQ(w->vrfNameToId("a"), VrfId(6));
  EXPECT_EQ(w->vrfNameToIdDel("a"), VrfId(6));
  EXPECT_EQ(w->vrfNameToIdDel("a"), VrfId::null());
  // "a" is gone again, so the iterator stands on the one name left. Deleting through it returns
  // the identifier, as deleting by name does.
  auto it = w->vrfNameToIdIter();
  EXPECT_EQ(w->vrfNameToIdDel(it), VrfId(0));  // "default"
  w->vrfNameToIdIs("b", VrfId(1));
  w->vrfNameToIdIs("c", VrfId(2));
  w->vrfNameToIdDelAll();
  EXPECT_EQ(w->vrfNameToIds(), 0u);
}

using VrfWriterDeathTest = VrfWriterTest;

TEST_F(VrfWriterDeathTest, UninitializedWriterStops) {
  // Forked at the statement: the child neither sets up nor leaves a second sandbox.
  std::string style = GTEST_FLAG_GET(death_test_style);
  // The style is a setting of the whole test program, so the old value is saved above and put back
  // at the end.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto w = writerFactory(writerStatus(), "w");
  w->initializedIs(false);
  // The statement runs in a forked child, so the writer here survives it and serves the next two
  // checks. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(w->vrfIs("red"), "Assertion failed: VrfIdMap: initialized\\(\\)");
  EXPECT_DEATH(w->vrfDel("red"), "Assertion failed: VrfIdMap: initialized\\(\\)");
  EXPECT_DEATH(w->allocateVrfId(), "Assertion failed: VrfIdMap: initialized\\(\\)");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
