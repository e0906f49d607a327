/*
 * Checks a levelled trace log, from the call macros through the in-memory rings to the trace file.
 * Most tests write with FLIKKER or FLIKKER_BLOCK, then read a level's ring back and compare text,
 * typed arguments, unit and line. The log is shared static state, so flikker_ clears it between
 * cases and counts records across levels. Tests that close or reopen the log depend on the order
 * of those calls, and the timed ones move a manual clock by hand.
 */
#include <Flikker/Flikker.h>
#include <Kel/Exception.h>
#include <KelTest/Fixture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Flikker::Arg;
using Kel::String8;
using namespace std::string_literals;

// A number that would pick a 32-bit overload silently, or a pointer that would become a
// bool, does not compile.
static_assert(!std::is_convertible_v<long, Arg>);
static_assert(!std::is_convertible_v<size_t, Arg>);
static_assert(!std::is_convertible_v<int*, Arg>);
static_assert(std::is_convertible_v<U8, Arg>);

class FlikkerTest : public KelTest::PlatformTest {};

std::vector<std::string> fileLines(std::string const& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Names a trace file in a new directory without creating the file. The destructor removes the file
// first, because rmdir refuses a directory that still has entries.
struct TempFile {
  std::string dir;
  std::string path;
  TempFile() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and dir may be copied
    // from tmpl only after the call.
    std::string tmpl = ::testing::TempDir() + "flikker-XXXXXX";
    char const* d = ::mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    dir = tmpl;
    path = dir + "/trace";
  }
  ~TempFile() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

TEST_F(FlikkerTest, RecordTextsAndTypedValues) {
  struct Case {
    char const* name;
    int level;
    std::function<void()> write;
    String8 text;
    // Compared by type as well as value: listing S32(200) for the byte passes only if the byte was
    // stored as an int32.
    std::vector<Arg> args;
  };
  String8 const ns = "blue-ns";
  // The length is given because a plain literal would end at the NUL: a, newline, b, NUL and c are
  // 5 bytes.
  String8 const withNul("a\nb\0c", 5);
  std::string const stdString = "std";
  Case const cases[] = {
      {"no arguments", 0, [] { FLIKKER(0, "recovering from ENOBUFS"); }, "recovering from ENOBUFS", {}},
      {"bools and a namespace", 3,
       [&] { FLIKKER(3, "doInitializeNetlinkSocket requestDump= %b synchronous= %b netns= %s", true, false, ns); },
       "doInitializeNetlinkSocket requestDump= 1 synchronous= 0 netns= blue-ns", {true, false, ns}},
      {"32-bit extremes", 2, [] { FLIKKER(2, "u %d s %d min %d", U32(4294967295u), S32(-5), S32(INT32_MIN)); },
       "u 4294967295 s -5 min -2147483648", {U32(4294967295u), S32(-5), S32(INT32_MIN)}},
      {"hexadecimal", 7,
       [] { FLIKKER(7, "Netlink message: seq: %d len: 0x%x flags: 0x%x", U32(3), U32(0x52), S32(-2)); },
       "Netlink message: seq: 3 len: 0x52 flags: 0xfffffffe", {U32(3), U32(0x52), S32(-2)}},
      {"16-bit", 2, [] { FLIKKER(2, "%h/%h", S16(-1), U16(65535)); }, "-1/65535", {S16(-1), U16(65535)}},
      {"a byte is an int32", 2, [] { FLIKKER(2, "state %d", U8(200)); }, "state 200", {S32(200)}},
      {"doubles as %g", 7, [] { FLIKKER(7, "startTime= %f end= %f big %f", 1000.0, 0.000015, 1234567.0); },
       "startTime= 1000 end= 1.5e-05 big 1.23457e+06", {1000.0, 0.000015, 1234567.0}},
      {"strings raw, of every kind", 9,
       [&] {
         FLIKKER(9, "[%s][%s][%s][%s][%s]", withNul, "lit", static_cast<char const*>(nullptr), stdString,
                 std::string_view("view"));
       },
       "[a\nb\0c][lit][][std][view]"s, {withNul, "lit", "", "std", "view"}},
      {"an empty view", 9, [] { FLIKKER(9, "<%s>", std::string_view()); }, "<>", {""}},
      {"percent sign", 1, [] { FLIKKER(1, "100%% of %d", S32(3)); }, "100% of 3", {S32(3)}},
      {"argument alone", 4, [] { FLIKKER(4, "%s", "x"); }, "x", {"x"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    flikker_->clear();
    c.write();
    auto r = Flikker::ring(c.level);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, c.text);
    EXPECT_EQ(r[0].args, c.args);
    EXPECT_EQ(r[0].level, c.level);
    EXPECT_EQ(r[0].unit, "FlikkerTest");
    EXPECT_GT(r[0].line, 0);
    EXPECT_EQ(flikker_->countAll(), 1u);
  }
}

// A trace line that says what its record says is built by text() from the same format and
// values: it reads as the ring does, whatever the conversions.
#define FLIKKER_AND_TEXT(level, ...) \
  [&] {                              \
    FLIKKER(level, __VA_ARGS__);     \
    return Flikker::text(__VA_ARGS__); \
  }
// The macro expands its arguments twice, once for the record and once for the text, so they have
// to be free of side effects.
TEST_F(FlikkerTest, TextReadsAsTheRingRecordOfTheSameCall) {
  String8 const ns = "blue-ns";
  struct Case {
    char const* name;
    std::function<String8()> write;
  } const cases[] = {
      {"no arguments", FLIKKER_AND_TEXT(0, "recovering from ENOBUFS")},
      {"bools and a string", FLIKKER_AND_TEXT(3, "requestDump= %b synchronous= %b netns= %s", true, false, ns)},
      {"32-bit extremes", FLIKKER_AND_TEXT(2, "u %d min %d", U32(4294967295u), S32(INT32_MIN))},
      {"hexadecimal", FLIKKER_AND_TEXT(7, "seq: %x len: 0x%x flags: 0x%x", U32(0xbeef), U32(0x52), S32(-2))},
      {"16-bit", FLIKKER_AND_TEXT(2, "%h/%h", S16(-1), U16(65535))},
      {"doubles", FLIKKER_AND_TEXT(7, "start= %f end= %f", 1000.0, 0.000015)},
      {"percent sign", FLIKKER_AND_TEXT(1, "100%% of %d", S32(3))},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    flikker_->clear();
    String8 const text = c.write();
    std::vector<Flikker::Record> records;
    // The cases do not carry their level, so all rings are gathered; the single record found must
    // be the one just written.
    for (int level = 0; level < Flikker::levels; ++level)
      for (auto& r : Flikker::ring(level)) records.push_back(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(text, records[0].text);
  }
  Flikker::close();
  EXPECT_EQ(Flikker::text("fd=%d", S32(4)), "fd=4");
}
#undef FLIKKER_AND_TEXT

TEST_F(FlikkerTest, ArgTextsTypesAndEquality) {
  EXPECT_EQ(Arg(true).text(), "1");
  EXPECT_EQ(Arg(S16(-32768)).text(), "-32768");
  EXPECT_EQ(Arg(0.1).text(), "0.1");
  EXPECT_EQ(Arg(2.5f).type(), Arg::Type::dbl);
  EXPECT_EQ(Arg(S32(1)).type(), Arg::Type::int32);
  EXPECT_EQ(Arg(U16(1)).type(), Arg::Type::int16);
  EXPECT_EQ(Arg("s").type(), Arg::Type::string);
  EXPECT_EQ(Arg(S32(-1)), Arg(S32(-1)));
  // Both have the same 32 bits, all ones, yet they differ as numbers: -1 against 4294967295.
  EXPECT_FALSE(Arg(S32(-1)) == Arg(U32(4294967295u)));  // compared as numbers
  EXPECT_FALSE(Arg(S32(1)) == Arg(S16(1)));             // and by type
  EXPECT_FALSE(Arg(true) == Arg(S32(1)));
  std::ostringstream os;
  os << Arg("ns") << ' ' << Arg(U32(7));
  EXPECT_EQ(os.str(), "string \"ns\" int32 7");
}

TEST_F(FlikkerTest, RecordTypeDescribesItsCallSite) {
  // The unit is the file's base name, without directories and extension; a name that has neither
  // is used whole.
  Flikker::RecordType const a("kernelinfo/KernelNetworkInfo.cpp", 120, "x %d");
  Flikker::RecordType const b("NoDirectory", 7, "y");
  EXPECT_EQ(a.unit(), "KernelNetworkInfo");
  EXPECT_EQ(a.line(), 120);
  EXPECT_EQ(b.unit(), "NoDirectory");
  EXPECT_GT(b.id(), a.id());
  Flikker::write(8, a, {S32(5)});
  auto r = Flikker::ring(8);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].unit, "KernelNetworkInfo");
  EXPECT_EQ(r[0].line, 120);
  EXPECT_EQ(r[0].text, "x 5");
}

TEST_F(FlikkerTest, NothingWrittenOrEvaluatedWhileClosed) {
  Flikker::close();
  EXPECT_FALSE(Flikker::isOpen());
  int evaluated = 0;
  auto value = [&] {
    ++evaluated;
    return S32(1);
  };
  FLIKKER(3, "closed %d", value());
  // Writing through a record type directly goes past the macro, so this shows that write() itself
  // drops records while the log is closed.
  static Flikker::RecordType const direct(__FILE__, __LINE__, "direct");
  Flikker::write(3, direct, {});
  {
    FLIKKER_BLOCK(4, "closedBlock");
  }
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(flikker_->countAll(), 0u);

  // Opened again, records go in beside those kept across the close.
  Flikker::openIs("");
  FLIKKER(3, "open %d", value());
  Flikker::close();
  Flikker::write(3, direct, {});
  Flikker::openIs("");
  FLIKKER(3, "again %d", value());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(flikker_->texts(3), (std::vector<String8>{"open 1", "again 1"}));
}

TEST_F(FlikkerTest, EachLevelKeepsItsLast4096OldestFirst) {
  for (S32 i = 0; i < 5000; ++i) FLIKKER(5, "n %d", i);
  FLIKKER(6, "other");
  auto r = Flikker::ring(5);
  ASSERT_EQ(r.size(), Flikker::ringRecords);
  // The first 5000 - 4096 = 904 records have been pushed out, so r[0] holds 904 and r[4095] holds
  // 4999.
  for (U32 k = 0; k < r.size(); ++k) ASSERT_EQ(r[k].args[0].integer(), S64(5000 - 4096 + k)) << k;
  EXPECT_EQ(r.back().text, "n 4999");
  EXPECT_EQ(flikker_->texts(6), std::vector<String8>{"other"});
  EXPECT_TRUE(Flikker::ring(4).empty());
  flikker_->clear();
  EXPECT_EQ(flikker_->countAll(), 0u);
  FLIKKER(5, "after clearing");
  EXPECT_EQ(flikker_->texts(5), std::vector<String8>{"after clearing"});
}

// Strings of every size around the slot's own bytes, in slots reused with other sizes: each
// record reads back whole.
TEST_F(FlikkerTest, StringsOfAnySizeSurviveSlotReuse) {
  // The list has 12 sizes and 4096 % 12 is 4, so a record and the one 4096 later never share a
  // size. The first string of record 0 is empty, for instance, and that of record 4096 has 81
  // bytes.
  U32 const sizes[] = {0, 1, 79, 80, 81, 150, 159, 160, 161, 1000, 5000, 3};
  auto text = [](U32 n, char c) { return String8(n, c); };
  U32 const total = Flikker::ringRecords + 1000;
  for (U32 i = 0; i < total; ++i) {
    U32 n = sizes[i % std::size(sizes)];
    // Both strings are temporaries that are gone at the end of the statement, so the ring has to
    // hold its own copy of the bytes.
    FLIKKER(2, "%s|%d|%s", text(n, char('a' + i % 26)), S32(i), text(n / 2, 'z'));
  }
  auto r = Flikker::ring(2);
  ASSERT_EQ(r.size(), Flikker::ringRecords);
  for (U32 k = 0; k < r.size(); ++k) {
    // k = 0 is i = 1000, the oldest one kept: 1000 % 12 is 4 and 1000 % 26 is 12, so its first
    // string is 81 times 'm'.
    U32 i = total - Flikker::ringRecords + k;
    U32 n = sizes[i % std::size(sizes)];
    ASSERT_EQ(r[k].args, (std::vector<Arg>{text(n, char('a' + i % 26)), S32(i), text(n / 2, 'z')})) << i;
  }
}

TEST_F(FlikkerTest, BlockRecordsElapsedSecondsAtScopeEnd) {
  {
    // Both blocks start at the same manual time and the clock moves once inside them, so each
    // lasts 0.25 seconds. Scope objects are destroyed in reverse order, which puts inner first in
    // the ring.
    FLIKKER_BLOCK(4, "handleIpNeighborMessage");
    FLIKKER_BLOCK(4, "inner");
    KelTest::ManualTime::set(1000.25);
    EXPECT_TRUE(Flikker::ring(4).empty());
  }
  auto r = Flikker::ring(4);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "inner");  // ends first
  EXPECT_EQ(r[1].text, "handleIpNeighborMessage");
  EXPECT_EQ(r[1].args, std::vector<Arg>{0.25});
  EXPECT_EQ(r[1].unit, "FlikkerTest");

  // Open at one end only: nothing.
  flikker_->clear();
  Flikker::close();
  {
    // The log is opened inside the scope, so this block ends while the log is open and has to
    // remember that it started while it was closed.
    FLIKKER_BLOCK(6, "startedClosed");
    Flikker::openIs("");
  }
  {
    FLIKKER_BLOCK(6, "endedClosed");
    Flikker::close();
  }
  EXPECT_EQ(flikker_->countAll(), 0u);
}

TEST_F(FlikkerTest, FileGetsOneEscapedLinePerRecord) {
  TempFile f;
  Flikker::openIs(f.path);
  // The FLIKKER call must stay on the line right after this one, because the expected file line
  // names it.
  int const line = __LINE__ + 1;
  // The argument contains a newline followed by what looks like a record line. Written raw it
  // would read as two records; escaped it stays on one line.
  FLIKKER(3, "netns= %s n= %d", String8("evil\nL0 X:1 forged\\\t\x01"), S32(7));
  {
    FLIKKER_BLOCK(6, "handleIp6NeighborMessage");
    KelTest::ManualTime::set(1000.5);
  }
  Flikker::close();
  Flikker::openIs(f.path);  // appends
  FLIKKER(0, "reopened");
  Flikker::openIs("");  // memory only from here
  FLIKKER(0, "memory only");
  auto const lines = fileLines(f.path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "L3 FlikkerTest:" + std::to_string(line) + " netns= evil\\nL0 X:1 forged\\\\\\t\\x01 n= 7");
  EXPECT_EQ(lines[1].substr(0, 3), "L6 ");
  // The search starts at 3, after "L6 ", and finds the space behind unit and line, so the expected
  // text does not depend on where the block stands in the source.
  EXPECT_EQ(lines[1].substr(lines[1].find(' ', 3)), " handleIp6NeighborMessage 0.5");
  EXPECT_EQ(lines[2].substr(lines[2].find(' ', 3)), " reopened");
  // The ring keeps the raw bytes.
  EXPECT_EQ(Flikker::ring(3).at(0).args.at(0).string(), "evil\nL0 X:1 forged\\\t\x01");
  EXPECT_EQ(flikker_->count(0), 2u);
}

TEST_F(FlikkerTest, FailedOpenLeavesTheStateAsItWas) {
  TempFile f;
  Flikker::openIs(f.path);
  struct Case {
    char const* name;
    String8 path;
    int err;
  };
  // In the last case a path cut at the NUL would be f.path itself and would open without error.
  // EINVAL shows that the whole string counts.
  Case const cases[] = {
      {"missing directory", "/nonexistent-flikker-dir/trace", ENOENT},
      {"a directory", "/", EISDIR},
      {"a NUL inside", String8(f.path + std::string(1, '\0') + "x"), EINVAL},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Flikker::openIs(c.path);
      ADD_FAILURE() << "no throw";
    } catch (Kel::ErrnoException const& e) {
      EXPECT_EQ(e.errnoValue(), c.err);
      EXPECT_EQ(e.text(), "open");
    }
    EXPECT_TRUE(Flikker::isOpen());
  }
  FLIKKER(1, "still to the file");
  Flikker::close();
  EXPECT_EQ(fileLines(f.path).size(), 1u);
}

TEST_F(FlikkerTest, ThreadsWriteWholeRecords) {
  constexpr int threads = 4;
  constexpr S32 perThread = 5000;
  // Length and letter follow from t and i, so a record mixed from two writes shows up: t 1 with i
  // 203 must read "bbb".
  auto name = [](int t, S32 i) { return String8(size_t(i % 200), char('a' + t)); };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t, &name] {
      for (S32 i = 0; i < perThread; ++i) FLIKKER(2, "t %d i %d ns %s", S32(t), i, name(t, i));
    });
  // Joined before the ring is read, so nothing is still writing, and name, captured by reference,
  // outlives its users.
  for (auto& th : pool) th.join();
  auto r = Flikker::ring(2);
  ASSERT_EQ(r.size(), Flikker::ringRecords);
  for (auto const& rec : r) {
    int t = int(rec.args[0].integer());
    S32 i = S32(rec.args[1].integer());
    ASSERT_EQ(rec.args[2].string(), name(t, i));
  }
}

using FlikkerDeathTest = FlikkerTest;

// EXPECT_DEATH runs each call in a child process, so a stop ends only the child and the loop goes
// on. GoogleTest runs suites named *DeathTest ahead of the others, before tests that start
// threads.
TEST_F(FlikkerDeathTest, BrokenCallSitesStop) {
  struct Case {
    char const* name;
    std::function<void()> write;
    // A regular expression that has to match part of what the child prints to stderr, hence the
    // escaped parentheses in the maxArgs case.
    char const* message;
  };
  Case const cases[] = {
      {"wrong type", [] { FLIKKER(1, "x %d", true); }, "args match the format of the record type"},
      {"16-bit for 32-bit", [] { FLIKKER(1, "x %d", S16(1)); }, "args match the format of the record type"},
      {"too few", [] { FLIKKER(1, "x %d %d", S32(1)); }, "args match the format of the record type"},
      {"too many", [] { FLIKKER(1, "x", S32(1)); }, "args match the format of the record type"},
      {"level 10", [] { FLIKKER(10, "x"); }, "level >= 0 && level < levels"},
      {"level -1", [] { FLIKKER(-1, "x"); }, "level >= 0 && level < levels"},
      {"unknown conversion", [] { FLIKKER(1, "x %u", U32(1)); }, "conversion is one of %b %d %x %h %f %s %%"},
      {"trailing percent", [] { FLIKKER(1, "x %"); }, "conversion is one of"},
      {"more than 8", [] { FLIKKER(1, "%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9); },
       "formats.size\\(\\) <= maxArgs"},
      {"text of the wrong type", [] { Flikker::text("x %d", true); }, "args match the format of the record type"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.write(), c.message);
  }
}

}  // namespace
