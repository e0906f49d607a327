// The typed binding: attaching as writer or reader, deliveries on later turns, the doorbell,
// the safe forms and the corruption handler, through the sample entity.
#include "SampleTable.h"

#include <Kel/Exception.h>
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Child.h>
#include <KelTest/Fixture.h>
#include <KelTest/Sandbox.h>
#include <KelTest/Shm.h>
#include <KelTest/Time.h>
#include <Quib/Shared.h>
#include <Vibro/Vibro.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace {

using Sample::SampleKey;
using Sample::SampleRow;
using Sample::SampleTable;
using Sample::sampleRow;

struct Listener : SampleTable::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onRow(SampleKey const& k) override { keys.push_back(U64(k.id)); }
  void onRowkelImmediate() override { ++wholes; }
  std::vector<U64> keys;
  int wholes = 0;
};

class DrumoMapTest : public KelTest::PlatformTest {
 protected:
  // A table "rows" of an entity `name` under a root entity "proc".
  Kel::Ptr<SampleTable> table(char const* name = "s") {
    Kel::Ptr<SampleTable> t = new SampleTable(name);
    t->parentIs(proc_.ptr());
    return t;
  }
  // The same table seen through a second binding, under a second root entity "proc".
  Kel::Ptr<SampleTable> secondBinding() {
    Kel::Ptr<SampleTable> t = new SampleTable("s");
    t->parentIs(proc2_.ptr());
    return t;
  }
  Kel::Ptr<Kel::Entity> proc_ = new Kel::Entity("proc");
  Kel::Ptr<Kel::Entity> proc2_ = new Kel::Entity("proc");
  KelTest::ShmSandbox shm_;
};

TEST_F(DrumoMapTest, MountedPathWritesOthersRead) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  auto const& c = w->rows().control();
  EXPECT_TRUE(c.attached());
  EXPECT_EQ(c.mode(), KelDrumo::Mode::write);
  EXPECT_EQ(c.tableName(), "rows");
  EXPECT_EQ(c.path(), "proc/s/rows");
  EXPECT_EQ(c.capacity(), 8u);
  EXPECT_TRUE(::access((shm_.root() + "/drumo/proc/s/rows").c_str(), F_OK) == 0);
  auto r = table("other");  // not mounted: a reader of its own table
  EXPECT_EQ(r->rows().control().mode(), KelDrumo::Mode::read);
  EXPECT_EQ(r->rows().control().capacity(), 0u);  // no writer has made it yet
  Kel::Ptr<SampleTable> loose = new SampleTable("loose");
  EXPECT_FALSE(loose->rows().control().attached());
  EXPECT_EQ(loose->row(SampleKey{1, 1}), SampleRow());
  EXPECT_EQ(loose->rows().members(), 0u);
  try {
    loose->rowIs(sampleRow(1, 1, "x"));
    FAIL();
  } catch (Fenna::AssertException const& e) {
    EXPECT_STREQ(e.what(), "DrumoMap rows: not attached as writer");
  }
}

// Two bindings on one path: the second finds the writer's lock and reads, fed on later
// turns; the writer's own operations notify at once.
TEST_F(DrumoMapTest, SecondBindingOnAPathReadsAndIsFedOnLaterTurns) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  auto r = secondBinding();
  EXPECT_EQ(r->rows().control().mode(), KelDrumo::Mode::read);
  EXPECT_EQ(traces_->count("Drumo", 1, "proc/s/rows: the table has a writer; attached as reader"), 1u);
  Kel::Ptr<Listener> wl = new Listener(w.ptr());
  Kel::Ptr<Listener> rl = new Listener(r.ptr());

  w->rowIs(sampleRow(1, 1, "one"));
  w->rowIs(sampleRow(1, 2, "two"));
  w->rowIs(sampleRow(1, 2, "two"));  // the same row again still counts and notifies
  EXPECT_EQ(wl->keys, (std::vector<U64>{1, 2, 2}));
  EXPECT_TRUE(rl->keys.empty());
  EXPECT_EQ(r->row(SampleKey{1, 1}), sampleRow(1, 1, "one"));  // the rows are there at once
  EXPECT_EQ(Vibro::writer()->counter("sampleRowIs"), 3u);
  ASSERT_TRUE(KelTest::runUntil([&] { return rl->keys.size() >= 2; }));
  EXPECT_EQ(std::set<U64>(rl->keys.begin(), rl->keys.end()), (std::set<U64>{1, 2}));
  EXPECT_EQ(w->rowDel(SampleKey{1, 1}), sampleRow(1, 1, "one"));
  EXPECT_EQ(w->rowDel(SampleKey{1, 1}), SampleRow());
  rl->keys.clear();
  ASSERT_TRUE(KelTest::runUntil([&] { return !rl->keys.empty(); }));
  EXPECT_EQ(rl->keys, (std::vector<U64>{1}));
  EXPECT_EQ(r->rows().members(), 1u);
  // Four notifications of the writer's own operations, three deliveries to the reader.
  EXPECT_EQ(Vibro::writer()->counter("sampleRowNotify"), 7u);
  try {
    r->rowIs(sampleRow(1, 3, "x"));
    FAIL();
  } catch (Fenna::AssertException const& e) {
    EXPECT_STREQ(e.what(), "DrumoMap rows: not attached as writer");
  }
}

// A reader that attaches before the table exists hears of every row, then of the table as a
// whole, once the writer comes.
TEST_F(DrumoMapTest, ReaderBeforeTheWriterGetsEveryRowThenTheTable) {
  auto r = secondBinding();
  Kel::Ptr<Listener> rl = new Listener(r.ptr());
  EXPECT_EQ(r->rows().control().mode(), KelDrumo::Mode::read);
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  w->rowIs(sampleRow(1, 1, "one"));
  w->rowIs(sampleRow(1, 2, "two"));
  ASSERT_TRUE(KelTest::runUntil([&] { return rl->wholes > 0; }));
  EXPECT_EQ(std::set<U64>(rl->keys.begin(), rl->keys.end()), (std::set<U64>{1, 2}));
}

// The doorbell rings once per loop turn, and at release: a change made just before the
// writer goes is still heard.
TEST_F(DrumoMapTest, ReleaseRingsWhatTheLoopDidNotYet) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  auto r = secondBinding();
  Kel::Ptr<Listener> rl = new Listener(r.ptr());
  w->rowIs(sampleRow(1, 5, "five"));
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 1u);  // the bell, for the next turn
  w = nullptr;
  EXPECT_EQ(Kel::activityManager()->armedTimers(), 0u);
  ASSERT_TRUE(KelTest::runUntil([&] { return !rl->keys.empty(); }));
  EXPECT_EQ(rl->keys, (std::vector<U64>{5}));
}

TEST_F(DrumoMapTest, FullTableAndDirectWrites) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 2);
  auto w = table();
  w->rowIs(sampleRow(1, 1, "a"));
  w->rowIs(sampleRow(1, 2, "b"));
  try {
    w->rowIs(sampleRow(1, 3, "c"));
    FAIL();
  } catch (Kel::MemoryLimitExceededException const& e) {
    EXPECT_EQ(e.message(), "DrumoMap rows: full at 2 rows");
  }
  auto& rows = w->rows();
  SampleRow* staged = rows.directWrite(SampleKey{1, 2});
  EXPECT_EQ(*staged, sampleRow(1, 2, "b"));
  staged->flags = 7;
  EXPECT_EQ(w->row(SampleKey{1, 2}).flags, 0u);  // staged, not yet published
  rows.directCommit();
  EXPECT_EQ(w->row(SampleKey{1, 2}).flags, 7u);
  SampleRow* fresh = rows.directWrite(SampleKey{1, 9});
  EXPECT_EQ(*fresh, SampleRow());  // absent: a default row, to fill in
  *fresh = sampleRow(1, 2, "b2");
  rows.directCommit();
  EXPECT_EQ(w->row(SampleKey{1, 2}), sampleRow(1, 2, "b2"));
  try {
    rows.directCommit();
    FAIL();
  } catch (Fenna::AssertException const& e) {
    EXPECT_STREQ(e.what(), "DrumoMap rows: directCommit() without directWrite()");
  }
  KelTest::turn();
}

// A corruption report goes to the handler; changes then fail with the no man's land texts,
// a lookup gives the default row and a walk stops.
TEST_F(DrumoMapTest, CorruptionGoesToTheHandler) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  w->rowIs(sampleRow(1, 1, "a"));
  std::vector<std::string> reports;
  auto& rows = w->rows();
  rows.corruptionHandlerIs([&](Kel::String8 const& m) { reports.push_back(m); });
  struct Case {
    char const* name;
    std::function<void()> op;
    std::string assertText;  // empty: no exception
  };
  SampleRow removed;
  std::vector<Case> const cases = {
      {"write", [&] { rows.safeWrite(sampleRow(1, 2, "b")); }, "DrumoMap::safeWrite() in no man's land"},
      {"remove", [&] { rows.safeRemove(SampleKey{1, 1}, removed); }, "DrumoMap::safeRemove() in no man's land"},
      {"commit",
       [&] {
         rows.directWrite(SampleKey{1, 1});
         rows.injectCorruption("corrupt commit");
         rows.safeDirectCommit();
       },
       "DrumoMap::directCommit() in no man's land"},
      {"lookup", [&] { EXPECT_EQ(rows.safeLookup(SampleKey{1, 1}), SampleRow()); }, ""},
      {"walk", [&] { EXPECT_FALSE(rows.safeForEach([](SampleRow const&) {})); }, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    if (std::string(c.name) != "commit") rows.injectCorruption(std::string("corrupt ") + c.name);
    EXPECT_EQ(KelTest::assertText(c.op), c.assertText);
    EXPECT_EQ(reports, std::vector<std::string>{std::string("corrupt ") + c.name});
  }
  EXPECT_TRUE(rows.safeForEach([](SampleRow const&) {}));
  // Without a handler: a level-0 trace of facility "Drumo".
  rows.corruptionHandlerIs(nullptr);
  rows.injectCorruption("traced");
  EXPECT_EQ(w->row(SampleKey{1, 1}), SampleRow());
  EXPECT_EQ(traces_->count("Drumo", 0, "traced"), 1u);
  KelTest::turn();
}

TEST_F(DrumoMapTest, ReaderCorruptionIsHandledAtTheWakeUpToo) {
  KelDrumo::mountIs("proc/s", KelDrumo::Mode::write, 8);
  auto w = table();
  auto r = secondBinding();
  r->rows().injectCorruption("reader corrupt");
  w->rowIs(sampleRow(1, 1, "a"));
  ASSERT_TRUE(KelTest::runUntil([&] { return traces_->count("Drumo", 0, "reader corrupt") == 1; }));
  EXPECT_EQ(r->row(SampleKey{1, 1}), sampleRow(1, 1, "a"));
}

TEST_F(DrumoMapTest, EntityPathsWithDotPartsAreRefused) {
  Kel::Ptr<SampleTable> t = new SampleTable("..");
  EXPECT_THROW(t->parentIs(proc_.ptr()), Kel::RangeException);
  EXPECT_FALSE(t->rows().control().attached());
}

// A reader that cannot watch its table must not attach silently.
TEST_F(DrumoMapTest, FailingInotifyMakesTheAttachThrow) {
  struct Case {
    char const* name;
    long call;
    char const* text;
  } const cases[] = {
      {"init", SYS_inotify_init1, "inotify_init1"},
      {"watch", SYS_inotify_add_watch, "inotify_add_watch("},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Forked: the refusal cannot be undone. The attach fails before it touches the loop.
    KelTest::Child child([&](int, int) {
      if (!KelTest::refuseSyscall(c.call, EMFILE)) return 3;
      try {
        table();
      } catch (Kel::ErrnoException const& e) {
        return e.errnoValue() == EMFILE && e.text().rfind(c.text, 0) == 0 ? 0 : 4;
      }
      return 5;
    });
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
