// The untyped table: writer operations, readers' change scans, corrupt files, and writers
// that die anywhere (at each death point, and killed at random by SIGKILL).
#include "SampleTable.h"

#include <Drumo/Table.h>
#include <KelTest/Child.h>
#include <KelTest/Fixture.h>
#include <KelTest/Shm.h>
#include <Quib/Shared.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Sample::SampleKey;
using Sample::SampleRow;
using Sample::sampleRow;
using Drumo::Table;

U32 hashKey(void const* p) {
  SampleKey k;
  std::memcpy(&k, p, sizeof k);
  return k.hash();
}
U32 collideAll(void const*) { return 5; }
bool equalKey(void const* a, void const* b) {
  SampleKey x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}
Table::KeyOps const sampleOps{&hashKey, &equalKey};
Table::KeyOps const collidingOps{&collideAll, &equalKey};

constexpr char tableName[] = "drumo/t/rows";

std::unique_ptr<Table> writer(U32 capacity = 16, Table::KeyOps ops = sampleOps) {
  return Table::openWriter(tableName, sizeof(SampleKey), sizeof(SampleRow), capacity, ops);
}
std::unique_ptr<Table> reader(Table::KeyOps ops = sampleOps) {
  return Table::openReader(tableName, sizeof(SampleKey), sizeof(SampleRow), ops);
}

bool get(Table const& t, U64 id, SampleRow* out = nullptr) {
  SampleKey k{1, id};
  SampleRow r;
  bool found = t.lookup(&k, &r);
  if (out) *out = r;
  return found;
}
Table::WriteResult put(Table& t, U64 id, char const* text, bool replace = true) {
  SampleRow r = sampleRow(1, id, text);
  return t.write(&r.k, &r, replace);
}
bool del(Table& t, U64 id) {
  SampleKey k{1, id};
  SampleRow r;
  return t.remove(&k, &r);
}

std::set<U64> ids(Table::Changes const& ch) {
  std::set<U64> out;
  for (size_t off = 0; off < ch.keys.size(); off += sizeof(SampleKey)) {
    SampleKey k;
    std::memcpy(&k, &ch.keys[off], sizeof k);
    out.insert(U64(k.id));  // a copy: the packed field is not aligned for a reference
  }
  return out;
}

std::map<U64, std::string> rows(Table const& t) {
  std::map<U64, std::string> out;
  SampleKey k;
  SampleRow r;
  for (U32 i = t.next(0, &k, &r); i != Table::npos; i = t.next(i + 1, &k, &r))
    out[U64(k.id)] = std::string(r.text, strnlen(r.text, sizeof r.text));
  return out;
}

Drumo::FileHeader headerOf(std::string const& path) {
  Drumo::FileHeader h{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, &h, sizeof h, 0), ssize_t(sizeof h));
  ::close(fd);
  return h;
}

void patch(std::string const& path, off_t at, void const* bytes, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, bytes, n, at), ssize_t(n));
  ::close(fd);
}

class DrumoTest : public KelTest::PlatformTest {
 protected:
  std::string path() const { return Quib::filePath(tableName); }
  KelTest::ShmSandbox shm_;
};

TEST_F(DrumoTest, WriterStoresReplacesKeepsAndRemoves) {
  for (Table::KeyOps ops : {sampleOps, collidingOps}) {
    SCOPED_TRACE(ops.hash == &collideAll ? "every key on one probe chain" : "spread keys");
    auto t = writer(4, ops);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->slotCount(), 8u);
    for (U64 id = 1; id <= 4; ++id) EXPECT_EQ(put(*t, id, "a"), Table::WriteResult::stored);
    EXPECT_EQ(put(*t, 5, "a"), Table::WriteResult::full);
    EXPECT_EQ(put(*t, 2, "b"), Table::WriteResult::stored);  // a present key is no new row
    EXPECT_EQ(put(*t, 3, "c", false), Table::WriteResult::kept);
    EXPECT_EQ(t->members(), 4u);
    EXPECT_EQ(rows(*t), (std::map<U64, std::string>{{1, "a"}, {2, "b"}, {3, "a"}, {4, "a"}}));
    EXPECT_TRUE(del(*t, 1));
    EXPECT_FALSE(del(*t, 1));
    EXPECT_FALSE(get(*t, 1));
    EXPECT_TRUE(get(*t, 4));  // found past the tombstone
    EXPECT_EQ(put(*t, 5, "e"), Table::WriteResult::stored);
    EXPECT_EQ(rows(*t), (std::map<U64, std::string>{{2, "b"}, {3, "a"}, {4, "a"}, {5, "e"}}));
    EXPECT_EQ(t->members(), 4u);
    t.reset();
    ::unlink(path().c_str());
  }
}

// Removals leave tombstones; past a quarter of the slots the next write lays the array out
// afresh, and every slot's change rises so that readers look at every key again.
TEST_F(DrumoTest, RebuildKeepsEveryRowAndReadersSeeEveryKey) {
  auto t = writer(8, collidingOps);
  auto r = reader(collidingOps);
  Table::Changes ch;
  r->scan(ch, true);
  std::map<U64, std::string> want;
  for (U64 id = 1; id <= 8; ++id) {
    put(*t, id, "x");
    want[id] = "x";
  }
  for (U64 id = 1; id <= 5; ++id) {
    del(*t, id);
    want.erase(id);
  }
  r->scan(ch);
  EXPECT_EQ(headerOf(path()).tombstones, 5u);
  put(*t, 9, "y");
  want[9] = "y";
  EXPECT_EQ(headerOf(path()).tombstones, 0u);
  EXPECT_EQ(rows(*t), want);
  r->scan(ch);
  // The tombstones' keys too, which the rebuild drops.
  EXPECT_EQ(ids(ch), (std::set<U64>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rows(*r), want);
  // Many cycles through the same few slots: nothing is lost.
  for (int round = 0; round < 200; ++round) {
    U64 id = 100 + U64(round);
    put(*t, id, "z");
    del(*t, id);
  }
  EXPECT_EQ(rows(*t), want);
  EXPECT_EQ(rows(*r), want);
}

TEST_F(DrumoTest, WalkSurvivesRemovingTheRowUnderIt) {
  auto t = writer(16);
  for (U64 id = 1; id <= 10; ++id) put(*t, id, "w");
  std::set<U64> visited;
  SampleKey k;
  SampleRow row;
  for (U32 i = t->next(0, &k, &row); i != Table::npos; i = t->next(i + 1, &k, &row)) {
    visited.insert(U64(k.id));
    del(*t, U64(k.id));
  }
  EXPECT_EQ(visited.size(), 10u);
  EXPECT_EQ(t->members(), 0u);
}

TEST_F(DrumoTest, OneWriterAtATime) {
  auto first = writer();
  ASSERT_TRUE(first);
  EXPECT_FALSE(writer());
  // Another process is refused as well.
  KelTest::Child other([](int, int) { return Table::openWriter(tableName, sizeof(SampleKey), sizeof(SampleRow), 16, sampleOps) ? 1 : 0; });
  int status = other.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  first.reset();
  EXPECT_TRUE(writer());
}

TEST_F(DrumoTest, ReopenKeepsRowsAndAnotherCapacityStartsAGeneration) {
  put(*writer(16), 1, "kept");
  auto t = writer(16);
  EXPECT_EQ(rows(*t), (std::map<U64, std::string>{{1, "kept"}}));
  U32 generation = t->generation();
  t.reset();
  t = writer(64);
  EXPECT_EQ(t->generation(), generation + 1);
  EXPECT_EQ(t->members(), 0u);
  EXPECT_EQ(headerOf(path()).writerPid, U32(::getpid()));
}

TEST_F(DrumoTest, ReaderReportsChangedKeysAfterTheDoorbell) {
  auto r = reader();  // before the file exists
  Table::Changes ch;
  r->scan(ch, true);
  EXPECT_FALSE(r->mapped());
  auto t = writer(16);
  put(*t, 1, "a");
  put(*t, 2, "b");
  put(*t, 3, "c");
  pollfd p{r->notifyFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the writer rang at open
  // A late first mapping reports every key present, then the whole table.
  r->scan(ch);
  EXPECT_TRUE(r->mapped());
  EXPECT_EQ(ids(ch), (std::set<U64>{1, 2, 3}));
  EXPECT_TRUE(ch.whole);
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // drained

  put(*t, 4, "d");
  put(*t, 2, "B");
  del(*t, 3);
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // stores make no event: the ring does
  ASSERT_TRUE(t->unrung());
  t->ring();
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  r->scan(ch);
  EXPECT_EQ(ids(ch), (std::set<U64>{2, 3, 4}));
  EXPECT_FALSE(ch.whole);
  r->scan(ch);
  EXPECT_TRUE(ch.keys.empty());

  // A new generation: every key seen or present, then the whole table.
  t.reset();
  t = writer(32);
  put(*t, 9, "i");
  r->scan(ch);
  EXPECT_EQ(ids(ch), (std::set<U64>{1, 2, 4, 9}));
  EXPECT_TRUE(ch.whole);
  EXPECT_EQ(r->capacity(), 32u);
  EXPECT_EQ(rows(*r), (std::map<U64, std::string>{{9, "i"}}));

  // Rows there before a reader attaches are no changes.
  auto late = reader();
  late->scan(ch, true);
  EXPECT_TRUE(late->mapped());
  EXPECT_TRUE(ch.keys.empty());
  EXPECT_FALSE(ch.whole);
}

// Files a reader must not trust: not yet initialised, or a corruption report, and never a
// read outside the file.
TEST_F(DrumoTest, UntrustedFilesAreReportedNotRead) {
  // Slots of 8 + 12 + 40 bytes take 64; the header 80 + 64, rounded up to 64.
  size_t const headerBytes = 192;
  size_t const fullBytes = headerBytes + 32 * 64;
  struct Case {
    char const* name;
    std::function<void(std::string const&)> make;
    char const* corruption;  // null: not yet initialised
  };
  auto truncateTo = [](size_t n) {
    return [n](std::string const& p) { ASSERT_EQ(::truncate(p.c_str(), off_t(n)), 0); };
  };
  auto word = [](size_t offset, U32 v) {
    return [offset, v](std::string const& p) { patch(p, off_t(offset), &v, sizeof v); };
  };
  std::vector<Case> const cases = {
      {"empty", truncateTo(0), nullptr},
      {"shorter than a header", truncateTo(100), nullptr},
      {"magic cleared", word(offsetof(Drumo::FileHeader, magic), 0), nullptr},
      {"foreign magic", word(offsetof(Drumo::FileHeader, magic), 0x12345678), "bad magic"},
      {"other key size", word(offsetof(Drumo::FileHeader, keySize), 8), "layout of another binding"},
      {"other version", word(offsetof(Drumo::FileHeader, layoutVersion), 2), "layout of another binding"},
      {"slot count no power of two", word(offsetof(Drumo::FileHeader, slotCount), 24), "bad capacity or slot count"},
      {"slot count below twice the capacity", word(offsetof(Drumo::FileHeader, slotCount), 16),
       "bad capacity or slot count"},
      {"slots beyond the file", word(offsetof(Drumo::FileHeader, slotCount), 1u << 20), "file shorter than its slots"},
      {"cut short", truncateTo(headerBytes + 100), "file shorter than its slots"},
      {"members above capacity", word(offsetof(Drumo::FileHeader, members), 17), "more members than its capacity"},
      {"random bytes", [&](std::string const& p) {
         std::mt19937 rng(7);
         std::vector<U8> junk(fullBytes);
         for (U8& b : junk) b = U8(rng());
         patch(p, 0, junk.data(), junk.size());
       }, "bad magic"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = writer(16);
      put(*t, 1, "a");
    }
    c.make(path());
    auto r = reader();
    Table::Changes ch;
    r->scan(ch, true);
    EXPECT_FALSE(r->mapped());
    EXPECT_FALSE(get(*r, 1));
    if (c.corruption)
      EXPECT_EQ(ch.corruption, std::string("Drumo table ") + tableName + ": " + c.corruption);
    else
      EXPECT_EQ(ch.corruption, "");
    r.reset();
    ::unlink(path().c_str());
  }
}

TEST_F(DrumoTest, BadSlotsAndAShortenedFileAreCorruptionReports) {
  auto t = writer(16, collidingOps);
  put(*t, 1, "a");
  auto r = reader(collidingOps);
  Table::Changes ch;
  r->scan(ch, true);
  ASSERT_TRUE(r->mapped());
  size_t const headerBytes = 192, slotSize = 64;
  // Every slot a tombstone: no probe may run forever.
  for (U32 i = 0; i < 32; ++i) patch(path(), off_t(headerBytes + i * slotSize + 4), "\2", 1);
  EXPECT_THROW(get(*r, 1), Fenna::CorruptionDetectedException);
  patch(path(), off_t(headerBytes + 5 * slotSize + 4), "\7", 1);
  try {
    get(*r, 1);
    FAIL();
  } catch (Fenna::CorruptionDetectedException const& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Drumo table ") + tableName + ": probe through every slot or unknown slot state");
  }
  // Cut under a mapping: the next scan drops the mapping before anything reads past the end.
  ASSERT_EQ(::truncate(path().c_str(), off_t(headerBytes)), 0);
  r->scan(ch);
  EXPECT_EQ(ch.corruption, std::string("Drumo table ") + tableName + ": file cut short");
  EXPECT_FALSE(r->mapped());
  EXPECT_FALSE(get(*r, 1));
}

// The lookup and write of fixed sizes (the typed binding's) settle a first slot inline and
// leave the rest to the general path: mixed with the untyped ones, through probe chains,
// tombstones and replaced rows, both find the rows written, in the writer and in a reader,
// report a bad slot with the same text, and refuse sizes that are not the table's.
TEST_F(DrumoTest, FixedSizeOperationsMixWithTheUntypedOnes) {
  constexpr U32 keySize = sizeof(SampleKey), rowSize = sizeof(SampleRow);
  auto fixedGet = [](Table const& t, Table::KeyOps ops, U64 id, SampleRow* out) {
    SampleKey const k{1, id};
    return t.lookup<keySize, rowSize>(
        ops.hash(&k), [&](U8 const* p) { return equalKey(p, &k); },
        [&](U8 const* p) { std::memcpy(static_cast<void*>(out), p, rowSize); });
  };
  auto fixedPut = [](Table& t, Table::KeyOps ops, U64 id, char const* text) {
    SampleRow const r = sampleRow(1, id, text);
    return t.write<keySize, rowSize>(
        ops.hash(&r.k), [&](U8 const* p) { return equalKey(p, &r.k); },
        [&](U8* k, U8* row) {
          std::memcpy(k, &r.k, keySize);
          std::memcpy(row, &r, rowSize);
        },
        true);
  };
  for (Table::KeyOps ops : {sampleOps, collidingOps}) {
    SCOPED_TRACE(ops.hash == &collideAll ? "every key on one probe chain" : "spread keys");
    auto t = writer(16, ops);
    std::map<U64, SampleRow> want;
    for (U64 id = 1; id <= 12; ++id) {
      char const* text = id % 2 ? "fixed" : "untyped";
      EXPECT_EQ(id % 2 ? fixedPut(*t, ops, id, text) : put(*t, id, text), Table::WriteResult::stored);
      want[id] = sampleRow(1, id, text);
    }
    for (U64 id = 1; id <= 12; id += 3) {
      EXPECT_TRUE(del(*t, id));
      want.erase(id);
    }
    EXPECT_EQ(fixedPut(*t, ops, 5, "again"), Table::WriteResult::stored);
    want[5] = sampleRow(1, 5, "again");
    auto r = reader(ops);
    Table::Changes ch;
    r->scan(ch, true);
    for (Table const* side : {t.get(), r.get()}) {
      SCOPED_TRACE(side->writer() ? "writer" : "reader");
      for (U64 id = 0; id <= 14; ++id) {
        SCOPED_TRACE(id);
        SampleRow untyped, fixed;
        EXPECT_EQ(get(*side, id, &untyped), want.count(id) == 1);
        EXPECT_EQ(fixedGet(*side, ops, id, &fixed), want.count(id) == 1);
        if (want.count(id)) {
          EXPECT_EQ(untyped, want[id]);
          EXPECT_EQ(fixed, want[id]);
        }
      }
    }
    EXPECT_DEATH((r->lookup<keySize + 4, rowSize>(0, [](U8 const*) { return true; }, [](U8 const*) {})),
                 "keySize_ == geo.keySize && rowSize_ == geo.rowSize");
    EXPECT_DEATH(fixedPut(*r, ops, 1, "x"), "Assertion failed: Table: writer_");
    t.reset();
    r.reset();
    ::unlink(path().c_str());
  }
  // A bad slot where the probe starts, and every slot a tombstone.
  auto t = writer(16, collidingOps);
  put(*t, 1, "a");
  auto r = reader(collidingOps);
  Table::Changes ch;
  r->scan(ch, true);
  size_t const headerBytes = 192, slotSize = 64;
  std::string const text = std::string("Drumo table ") + tableName + ": probe through every slot or unknown slot state";
  SampleRow row;
  for (U32 first : {5u, 0u}) {
    SCOPED_TRACE(first == 5 ? "unknown state in the first slot" : "every slot a tombstone");
    if (first == 5) {
      patch(path(), off_t(headerBytes + 5 * slotSize + 4), "\7", 1);
    } else {
      for (U32 i = 0; i < 32; ++i) patch(path(), off_t(headerBytes + i * slotSize + 4), "\2", 1);
    }
    try {
      fixedGet(*r, collidingOps, 1, &row);
      ADD_FAILURE();
    } catch (Fenna::CorruptionDetectedException const& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// Slots changed behind the writer's back: its lookup, store and removal walk the same
// bounded probe and report the same text, never looping over a table with no empty slot.
TEST_F(DrumoTest, TheWritersOwnOperationsReportAStrayProbe) {
  size_t const headerBytes = 192, slotSize = 64;
  std::string const text = std::string("Drumo table ") + tableName + ": probe through every slot or unknown slot state";
  struct Op {
    char const* name;
    std::function<void(Table&)> run;
  };
  Op const ops[] = {
      {"lookup", [](Table& t) { get(t, 1); }},
      {"store of a new key", [](Table& t) { put(t, 2, "b"); }},
      {"store of a present key", [](Table& t) { put(t, 1, "b"); }},
      {"removal", [](Table& t) { del(t, 1); }},
  };
  for (bool everyTomb : {false, true}) {
    SCOPED_TRACE(everyTomb ? "every slot a tombstone" : "unknown state where the probe starts");
    for (Op const& op : ops) {
      SCOPED_TRACE(op.name);
      auto t = writer(16, collidingOps);
      put(*t, 1, "a");
      if (everyTomb) {
        for (U32 i = 0; i < 32; ++i) patch(path(), off_t(headerBytes + i * slotSize + 4), "\2", 1);
      } else {
        patch(path(), off_t(headerBytes + 5 * slotSize + 4), "\7", 1);
      }
      try {
        op.run(*t);
        ADD_FAILURE();
      } catch (Fenna::CorruptionDetectedException const& e) {
        EXPECT_EQ(e.what(), text);
      }
      t.reset();
      ::unlink(path().c_str());
    }
  }
}

TEST_F(DrumoTest, InjectedCorruptionFailsTheNextOperationOnly) {
  auto t = writer();
  put(*t, 1, "a");
  t->injectCorruption("boom");
  try {
    put(*t, 2, "b");
    FAIL();
  } catch (Fenna::CorruptionDetectedException const& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(put(*t, 2, "b"), Table::WriteResult::stored);
  auto r = reader();
  Table::Changes ch;
  r->scan(ch, true);
  r->injectCorruption("reader boom");
  r->scan(ch);
  EXPECT_EQ(ch.corruption, "reader boom");
  EXPECT_TRUE(get(*r, 2));
}

// A writer killed at each point of a change leaves the row as before or as after it; the
// next writer repairs, and the reader hears of the repaired slot.
TEST_F(DrumoTest, WriterDeathAtEachPointIsRepairedByTheNextWriter) {
  struct Case {
    char const* name;
    Table::DeathPoint point;
    bool rebuild;                      // the fatal write first rebuilds the slot array
    std::map<U64, std::string> after;  // the rows the next writer finds
    U32 tombstones;
  };
  std::map<U64, std::string> const kept{{6, "f"}, {7, "f"}, {8, "f"}};
  std::map<U64, std::string> withNew = kept;
  withNew[9] = "new";
  std::vector<Case> const cases = {
      {"after the redo record", Table::DeathPoint::afterRedo, false, withNew, 0},
      {"after seq went odd", Table::DeathPoint::afterSeqOdd, false, withNew, 0},
      {"in the middle of the slot", Table::DeathPoint::midSlot, false, withNew, 0},
      {"filling the aside array", Table::DeathPoint::rebuildAside, true, kept, 5},
      {"copying the rebuilt array", Table::DeathPoint::midRebuild, true, kept, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = writer(8, collidingOps);
      for (U64 id = 6; id <= 8; ++id) put(*t, id, "f");
      // Five tombstones: past a quarter of the 16 slots, so the next write rebuilds first.
      if (c.rebuild) {
        for (U64 id = 1; id <= 5; ++id) put(*t, id, "f");
        for (U64 id = 1; id <= 5; ++id) del(*t, id);
      }
    }
    auto r = reader(collidingOps);
    Table::Changes ch;
    r->scan(ch, true);
    KelTest::Child child([&](int, int) {
      auto t = writer(8, collidingOps);
      Table::deathPointIs(c.point);
      put(*t, 9, "new");
      return 0;
    });
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    Drumo::FileHeader dead = headerOf(path());
    EXPECT_EQ(dead.seq & 1, c.point == Table::DeathPoint::afterRedo || c.point == Table::DeathPoint::rebuildAside ? 0u : 1u);
    auto t = writer(8, collidingOps);
    EXPECT_EQ(rows(*t), c.after);
    Drumo::FileHeader repaired = headerOf(path());
    EXPECT_EQ(repaired.seq & 1, 0u);
    EXPECT_EQ(repaired.redoState, 0u);
    EXPECT_EQ(repaired.tombstones, c.tombstones);
    r->scan(ch);
    EXPECT_EQ(rows(*r), c.after);
    if (c.after.count(9)) {
      EXPECT_TRUE(ids(ch).count(9));
    }
    t.reset();
    r.reset();
    ::unlink(path().c_str());
  }
}

// A writer killed inside its change leaves it open, and no process holds its lock: readers
// read the committed state from the redo record at once, without waiting for a next writer,
// which then closes the change as recorded; the reader hears of each changed key once.
TEST_F(DrumoTest, ReaderReadsADeadWritersOpenChangeFromItsRecord) {
  auto r = reader();
  {
    auto t = writer();
    put(*t, 1, "a");
  }
  Table::Changes ch;
  r->scan(ch, true);
  KelTest::Child child([](int, int) {
    auto t = writer();
    Table::deathPointIs(Table::DeathPoint::afterSeqOdd);
    put(*t, 2, "b");
    return 0;
  });
  child.wait();
  EXPECT_EQ(headerOf(path()).seq & 1, 1u);
  for (int i = 0; i < 3; ++i) {
    SampleRow row;
    EXPECT_TRUE(get(*r, 2, &row));
    EXPECT_STREQ(row.text, "b");
    EXPECT_TRUE(get(*r, 1));
  }
  r->scan(ch);
  EXPECT_EQ(ch.corruption, "");
  EXPECT_EQ(ids(ch), (std::set<U64>{2}));
  EXPECT_EQ(rows(*r), (std::map<U64, std::string>{{1, "a"}, {2, "b"}}));
  auto t = writer();
  r->scan(ch);
  EXPECT_EQ(ch.corruption, "");
  EXPECT_EQ(ids(ch), std::set<U64>{});
  EXPECT_EQ(rows(*r), (std::map<U64, std::string>{{1, "a"}, {2, "b"}}));
}

// A reader in its own loop while a writer in another process commits rows it never rings
// for and dies, between changes or inside one: the writer's close wakes the reader, which
// delivers every committed row without any other writer; the next writer keeps them.
TEST_F(DrumoTest, ADeadWritersCommittedRowsAreDeliveredToALiveReader) {
  struct Case {
    char const* name;
    Table::DeathPoint point;  // none: killed between two changes
    bool rebuild;             // the fatal write rebuilds first (and so never lands)
  };
  Case const cases[] = {
      {"killed between changes", Table::DeathPoint::none, false},
      {"dies after seq went odd", Table::DeathPoint::afterSeqOdd, false},
      {"dies in the middle of the slot", Table::DeathPoint::midSlot, false},
      {"dies copying the rebuilt array", Table::DeathPoint::midRebuild, true},
  };
  constexpr U32 capacity = 512;  // 1024 slots: 300 rows, and 260 removed make a rebuild due
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    { writer(capacity); }
    auto r = reader();
    Table::Changes ch;
    r->scan(ch, true);
    KelTest::Child w([&](int, int out) {
      auto t = writer(capacity);
      for (U64 id = 100; id < 400; ++id) put(*t, id, "f");
      if (c.rebuild)
        for (U64 id = 100; id < 360; ++id) del(*t, id);
      if (c.point == Table::DeathPoint::none) {
        KelTest::report(out, "done");
        for (;;) ::pause();  // until killed
      }
      Table::deathPointIs(c.point);
      put(*t, 9, "new");
      return 0;
    });
    if (c.point == Table::DeathPoint::none) {
      std::string line;
      ASSERT_TRUE(w.readLine(line, 30.0));
      w.signal(SIGKILL);
    }
    int status = w.wait(30.0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::map<U64, std::string> want;
    for (U64 id = c.rebuild ? 360 : 100; id < 400; ++id) want[id] = "f";
    if (c.point == Table::DeathPoint::afterSeqOdd || c.point == Table::DeathPoint::midSlot) want[9] = "new";
    // What the reader knows is what it was told: delivered keys looked up at delivery.
    std::map<U64, std::string> told;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (told != want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{r->notifyFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      r->scan(ch);
      EXPECT_EQ(ch.corruption, "");
      for (U64 id : ids(ch)) {
        SampleRow row;
        if (get(*r, id, &row))
          told[id] = std::string(row.text, strnlen(row.text, sizeof row.text));
        else
          told.erase(id);
      }
    }
    EXPECT_EQ(told, want);
    EXPECT_EQ(rows(*r), want);
    auto t = writer(capacity);
    EXPECT_EQ(rows(*t), want);
    r->scan(ch);
    EXPECT_EQ(ch.corruption, "");
    EXPECT_EQ(rows(*r), want);
    t.reset();
    r.reset();
    ::unlink(path().c_str());
  }
}

// A row added and removed again between two scans, which a lookup in between saw (the
// delivery of another change looks rows up after the scan): the next scan reports its key, so
// the reader that took the row in hears that it went; on a probe chain of other keys too.
TEST_F(DrumoTest, AReaderHearsOfARowItsLookupSawBetweenScans) {
  for (Table::KeyOps ops : {sampleOps, collidingOps}) {
    SCOPED_TRACE(ops.hash == &collideAll ? "every key on one probe chain" : "spread keys");
    auto t = writer(16, ops);
    put(*t, 1, "a");
    put(*t, 2, "b");
    auto r = reader(ops);
    Table::Changes ch;
    r->scan(ch, true);
    del(*t, 1);
    del(*t, 2);
    r->scan(ch);
    EXPECT_EQ(ids(ch), (std::set<U64>{1, 2}));
    put(*t, 2, "c");
    EXPECT_TRUE(get(*r, 2));  // taken in by the reader, before any scan
    del(*t, 2);
    r->scan(ch);
    EXPECT_EQ(ids(ch), std::set<U64>{2});
    EXPECT_FALSE(get(*r, 2));
    t.reset();
    r.reset();
    ::unlink(path().c_str());
  }
}

// A reader in another process that looks its keys up all the time and scans only when
// told: "scan" answers "woken=W corruption=C keys=K rows=R lookups=N", W whether a wake-up
// was waiting, K the ids reported, R the rows it reads now, N the lookups since the last scan.
class LookingReader {
 public:
  explicit LookingReader(U64 maxId)
      : child_([maxId](int in, int out) {
          auto r = reader();
          Table::Changes ch;
          r->scan(ch, true);
          KelTest::report(out, "up");
          U64 lookups = 0;
          std::string line;
          for (;;) {
            for (U64 id = 0; id <= maxId; ++id, ++lookups) {
              try {
                get(*r, id);
              } catch (Fenna::CorruptionDetectedException const&) {
              }
            }
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) continue;
            char c;
            if (::read(in, &c, 1) != 1) return 0;
            if (c != '\n') {
              line += c;
              continue;
            }
            if (line == "stop") return 0;
            line.clear();
            pollfd w{r->notifyFd(), POLLIN, 0};
            bool const woken = ::poll(&w, 1, 0) == 1;
            r->scan(ch);
            std::string keys, all;
            for (U64 id : ids(ch)) keys += std::to_string(id) + ",";
            for (auto const& [id, text] : rows(*r)) all += std::to_string(id) + ",";
            KelTest::report(out, "woken=" + std::to_string(woken) + " corruption=" + ch.corruption +
                                     " keys=" + keys + " rows=" + all + " lookups=" + std::to_string(lookups));
            lookups = 0;
          }
        }) {
    std::string line;
    EXPECT_TRUE(child_.readLine(line, 20.0));
    EXPECT_EQ(line, "up");
  }
  std::string scan() { return child_.ask("scan", 20.0); }
  // Scans until the answer holds `part`; the last answer.
  std::string scanUntil(std::string const& part) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((got = scan()).find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return got;
  }
  // It ran to the end: no fault stopped it.
  int stop() {
    child_.send("stop");
    return child_.wait(20.0);
  }

 private:
  KelTest::Child child_;
};

// Readers looking up between wake-ups while another process cuts the file short, removes it,
// or puts another table at its name: no lookup faults (a cut leaves the reader reading an
// empty table), the next scan reports the old keys gone (a cut as a corruption, once), and a
// writer that publishes again is followed.
TEST_F(DrumoTest, ReadersSurviveTheirFileCutRemovedOrReplaced) {
  constexpr U32 capacity = 256;  // 512 slots of 64 bytes: a cut can fall inside the slots
  std::string const cut = std::string("Drumo table ") + tableName + ": file cut short";
  struct Case {
    char const* name;
    std::function<void(std::string const&)> act;
    bool isCut;        // a corruption report, the old mapping's lookups find nothing
    bool replacement;  // the new table comes with the act
  };
  auto truncateTo = [](off_t n) {
    return [n](std::string const& p) { ASSERT_EQ(::truncate(p.c_str(), n), 0); };
  };
  std::vector<Case> const cases = {
      {"cut to nothing", truncateTo(0), true, false},
      {"cut inside the slots", truncateTo(8192), true, false},
      {"removed", [](std::string const& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false, false},
      {"replaced by another table",
       [](std::string const& p) {
         auto other = Table::openWriter("drumo/t/other", sizeof(SampleKey), sizeof(SampleRow), capacity, sampleOps);
         put(*other, 7, "g");
         put(*other, 8, "g");
         other.reset();
         ASSERT_EQ(::rename(Quib::filePath("drumo/t/other").c_str(), p.c_str()), 0);
       },
       false, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = writer(capacity);
      for (U64 id = 1; id <= 5; ++id) put(*t, id, "f");
    }
    LookingReader a(9), b(9);
    for (LookingReader* r : {&a, &b}) EXPECT_NE(r->scanUntil("rows=1,2,3,4,5,").find("rows=1,2,3,4,5,"), std::string::npos);
    c.act(path());
    // No wait for lookups after the act: the child reads a command a byte per lookup pass.
    for (LookingReader* r : {&a, &b}) {
      std::string got = r->scan();
      EXPECT_NE(got.find("woken=1"), std::string::npos) << got;
      EXPECT_NE(got.find("corruption=" + (c.isCut ? cut : std::string()) + " "), std::string::npos) << got;
      std::string const after = c.replacement ? "keys=1,2,3,4,5,7,8, rows=7,8," : "keys=1,2,3,4,5, rows= ";
      EXPECT_NE(got.find(after), std::string::npos) << got;
      EXPECT_EQ(got.find("lookups=0"), std::string::npos) << got;
      // Reported once.
      got = r->scan();
      EXPECT_NE(got.find("corruption= keys= "), std::string::npos) << got;
    }
    if (!c.replacement) {
      auto t = writer(capacity);
      put(*t, 7, "g");
      put(*t, 8, "g");
      t->ring();
      for (LookingReader* r : {&a, &b}) {
        std::string got = r->scanUntil("rows=7,8,");
        EXPECT_NE(got.find("corruption= keys=7,8, rows=7,8,"), std::string::npos) << got;
      }
    }
    for (LookingReader* r : {&a, &b}) EXPECT_EQ(r->stop(), 0);
    ::unlink(path().c_str());
  }
}

// A header word zeroed or garbage (the count of rows or of tombstones) while readers look
// up: the next writer counts the slots instead of trusting the words, keeps every row, fills
// the table to its capacity and no further, and readers lose no row.
TEST_F(DrumoTest, ANextWriterRecountsADamagedHeader) {
  constexpr U32 capacity = 16;
  struct Case {
    char const* name;
    size_t offset;
    U32 value;
  };
  Case const cases[] = {
      {"members zeroed", offsetof(Drumo::FileHeader, members), 0},
      {"members garbage", offsetof(Drumo::FileHeader, members), 0xFFFFFFFF},
      {"members too few", offsetof(Drumo::FileHeader, members), 2},
      {"tombstones garbage", offsetof(Drumo::FileHeader, tombstones), 0x7FFFFFFF},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto t = writer(capacity);
      for (U64 id = 1; id <= 6; ++id) put(*t, id, "f");
      del(*t, 6);
    }
    LookingReader r(40);
    patch(path(), off_t(c.offset), &c.value, sizeof c.value);
    auto t = writer(capacity);
    EXPECT_EQ(t->members(), 5u);
    Drumo::FileHeader h = headerOf(path());
    EXPECT_EQ(h.members, 5u);
    EXPECT_EQ(h.tombstones, 1u);
    EXPECT_EQ(rows(*t).size(), 5u);
    std::string want = "rows=1,2,3,4,5,";
    for (U64 id = 10; id < 10 + capacity - 5; ++id) {
      EXPECT_EQ(put(*t, id, "g"), Table::WriteResult::stored) << id;
      want += std::to_string(id) + ",";
    }
    EXPECT_EQ(put(*t, 40, "g"), Table::WriteResult::full);
    t->ring();
    std::string got = r.scanUntil(want);
    EXPECT_NE(got.find("corruption= "), std::string::npos) << got;
    EXPECT_NE(got.find(want), std::string::npos) << got;
    EXPECT_EQ(r.stop(), 0);
    t.reset();
    ::unlink(path().c_str());
  }
}

// A change left open is waited for while a process holds the writer's lock, here or in
// another process, and reported once its holder dies.
TEST_F(DrumoTest, ReaderWaitsForALiveWriterOnly) {
  struct Case {
    char const* name;
    bool elsewhere;  // the writer in another process
    bool dies;       // killed inside its change rather than closing it
  };
  Case const cases[] = {
      {"writer here closes its change", false, false},
      {"writer in another process closes its change", true, false},
      {"writer in another process dies inside its change", true, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Table> here;
    std::unique_ptr<KelTest::Child> other;
    if (c.elsewhere) {
      other = std::make_unique<KelTest::Child>([](int in, int out) {
        auto t = writer();
        put(*t, 1, "a");
        KelTest::report(out, "up");
        char b;
        (void)!::read(in, &b, 1);
        return 0;
      });
      std::string line;
      ASSERT_TRUE(other->readLine(line));
    } else {
      here = writer();
      put(*here, 1, "a");
    }
    auto r = reader();
    Table::Changes ch;
    r->scan(ch, true);
    U32 const seq = headerOf(path()).seq;
    U32 const odd = seq + 1, even = seq + 2;
    patch(path(), offsetof(Drumo::FileHeader, seq), &odd, sizeof odd);
    // The writer keeps its change open well past the reader's spin.
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.dies)
        other->signal(SIGKILL);
      else
        patch(path(), offsetof(Drumo::FileHeader, seq), &even, sizeof even);
    });
    SampleRow row{};
    try {
      EXPECT_TRUE(get(*r, 1, &row));
      EXPECT_FALSE(c.dies) << "read through an odd seq";
      EXPECT_EQ(std::string(row.text), "a");
    } catch (Fenna::CorruptionDetectedException const& e) {
      EXPECT_TRUE(c.dies) << e.what();
      EXPECT_EQ(std::string(e.what()), std::string("Drumo table ") + tableName + ": writer stalled inside a change");
    }
    closer.join();
    if (other) {
      other->send("stop");
      other->wait();
    }
    r.reset();
    here.reset();
    ::unlink(path().c_str());
  }
}

// A change no process holds the writer's lock for, in a file a reader has mapped: left by a
// writer killed inside it, or an initialisation cut short (the magic cleared). Each fresh
// reader, with no stall to remember, reports it without waiting: a wait of a million retries
// per reader would make this loop last minutes.
TEST_F(DrumoTest, ReadersGiveUpAtOnceOnAChangeNoWriterHolds) {
  std::string const stall = std::string("Drumo table ") + tableName + ": writer stalled inside a change";
  struct Case {
    char const* name;
    bool magicCleared;
    bool scanReportsStall;  // else "not yet initialised" keeps the mapping
  };
  Case const cases[] = {
      {"seq odd", false, true},
      {"seq odd, magic cleared", true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    put(*writer(), 1, "a");
    Drumo::FileHeader const good = headerOf(path());
    for (int round = 0; round < 20; ++round) {
      patch(path(), 0, &good, sizeof good);
      auto r = reader();
      Table::Changes ch;
      r->scan(ch, true);
      ASSERT_TRUE(r->mapped());
      U32 const odd = good.seq + 1, zero = 0;
      patch(path(), offsetof(Drumo::FileHeader, seq), &odd, sizeof odd);
      if (c.magicCleared) patch(path(), offsetof(Drumo::FileHeader, magic), &zero, sizeof zero);
      r->scan(ch);
      EXPECT_EQ(ch.corruption, c.scanReportsStall ? stall : "");
      SampleKey k;
      SampleRow row;
      for (auto const& op : std::vector<std::function<void()>>{[&] { get(*r, 1); }, [&] { r->next(0, &k, &row); }}) {
        try {
          op();
          ADD_FAILURE() << "read through an odd seq";
        } catch (Fenna::CorruptionDetectedException const& e) {
          EXPECT_EQ(std::string(e.what()), stall);
        }
      }
    }
    ::unlink(path().c_str());
  }
}

// A writer replacing rows whose text is one letter throughout, killed at random moments and
// started again, while another process reads all the time: no row read is ever torn (mixed
// letters), and at the end the reader sees exactly the writer's rows.
TEST_F(DrumoTest, WritersKilledAtRandomLeaveNoTornRow) {
  constexpr U64 keys = 12;
  { writer(8); }
  KelTest::Child readerChild([&](int in, int out) {
    auto r = reader();
    Table::Changes ch;
    r->scan(ch, true);
    U64 torn = 0, reads = 0, stalls = 0;
    char c;
    pollfd p{in, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0) {
      r->scan(ch);
      for (U64 id = 0; id < keys; ++id) {
        SampleRow row;
        try {
          if (!get(*r, id, &row)) continue;
        } catch (Fenna::CorruptionDetectedException const&) {
          ++stalls;
          continue;
        }
        ++reads;
        if (std::count(row.text, row.text + sizeof row.text, row.text[0]) != sizeof row.text) ++torn;
      }
    }
    (void)!::read(in, &c, 1);
    std::map<U64, std::string> seen = rows(*r);
    std::string all;
    for (auto const& [id, text] : seen) all += std::to_string(id) + "=" + text.substr(0, 1) + ",";
    KelTest::report(out, std::to_string(torn) + " " + std::to_string(reads) + " " + std::to_string(stalls) + " " + all);
    return 0;
  });
  std::mt19937 rng(42);
  for (int round = 0; round < 30; ++round) {
    U32 seed = U32(rng());
    KelTest::Child w([seed](int, int out) {
      auto t = writer(8);
      std::mt19937 local(seed);
      KelTest::report(out, "up");
      for (;;) {  // until killed
        U64 id = local() % keys;
        char text[25];
        std::memset(text, 'a' + int(local() % 26), 24);
        text[24] = 0;
        if (local() % 3 == 0)
          del(*t, id);
        else
          put(*t, id, text);
        if (t->unrung()) t->ring();
      }
      return 0;
    });
    std::string line;
    ASSERT_TRUE(w.readLine(line)) << "writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    w.signal(SIGKILL);
    w.wait();
  }
  auto t = writer(8);
  std::map<U64, std::string> final = rows(*t);
  std::string want;
  for (auto const& [id, text] : final) {
    EXPECT_EQ(std::count(text.begin(), text.end(), text[0]), 24) << id;
    want += std::to_string(id) + "=" + text.substr(0, 1) + ",";
  }
  readerChild.send("stop");
  std::string report;
  ASSERT_TRUE(readerChild.readLine(report, 30.0));
  std::istringstream in(report);
  U64 torn = 1, reads = 0, stalls = 0;
  std::string seen;
  in >> torn >> reads >> stalls >> seen;
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(seen, want);
  RecordProperty("stalls", int(stalls));
}

}  // namespace
