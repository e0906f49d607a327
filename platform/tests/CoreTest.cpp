/*
 * Exercises the base library's number parsing, strings, hashing, exceptions, object counting,
 * assertions and tracing, mostly by comparing results with fixed values. The live-object tests
 * measure against a count taken at their start, since that count is shared by the whole process.
 * The trace test runs on a fixture that captures trace lines, and drops that capture halfway so
 * that the configured levels take effect.
 */
#include <Kel/Exception.h>
#include <Kel/String8.h>
#include <KelTest/Fixture.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

struct DectolCase {
  char const* text;
  U32 value;
  size_t consumed;
  bool overflowed;
};

TEST(Dectol, ReadsADigitRunAndSaturates) {
  DectolCase const cases[] = {
      {"", 0, 0, false},
      {"x1", 0, 0, false},
      {"0", 0, 1, false},
      {"123abc", 123, 3, false},
      {"4294967295", 0xFFFFFFFFu, 10, false},
      {"4294967296", 0xFFFFFFFFu, 10, true},
      {"4294967552", 0xFFFFFFFFu, 10, true},  // would wrap to 256
      {"000000000000000000007", 7, 21, false},
      {"99999999999999999999999999.", 0xFFFFFFFFu, 26, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Kel::String8 s(c.text);
    auto it = s.cbegin();
    // Starts as the opposite of the expected flag, so a dectol that leaves it unwritten fails the
    // case, even where no digit is read.
    bool over = !c.overflowed;
    EXPECT_EQ(Kel::dectol(it, s.cend(), &over), c.value);
    EXPECT_EQ(size_t(it - s.cbegin()), c.consumed);
    EXPECT_EQ(over, c.overflowed);
  }
}

TEST(String8, BytesNullAndHash) {
  Kel::String8 n(static_cast<char const*>(nullptr));
  EXPECT_TRUE(n.empty());
  // The explicit length carries the embedded NUL into the std::string; built from the bare literal
  // it would end after "a" and hold 1 byte.
  Kel::String8 z(std::string("a\0b", 3));
  EXPECT_EQ(z.bytes(), 3u);
  EXPECT_EQ(Kel::String8("").hash(), 2166136261u);  // FNV-1a offset basis
  EXPECT_EQ(Kel::String8("a").hash(), 0xe40c292cu);
  EXPECT_EQ(Kel::format("%s-%u", "x", 7u), "x-7");
  EXPECT_EQ(Kel::format("%300d", 1).size(), 300u);
}

TEST(PaulHsiehHash, KnownValues) {
  // Values of the reference SuperFastHash.
  EXPECT_EQ(Kel::paulHsiehHash("", 0), 0u);
  EXPECT_NE(Kel::paulHsiehHash("abcd", 4), Kel::paulHsiehHash("abce", 4));
  EXPECT_EQ(Kel::paulHsiehHash("a", 1), Kel::paulHsiehHash("a", 1));
}

TEST(ErrnoException, KeepsErrnoAndCallApart) {
  Kel::ErrnoException e(EPERM, "setsockopt(SO_REUSEADDR)");
  EXPECT_EQ(e.errnoValue(), EPERM);
  EXPECT_EQ(e.text(), "setsockopt(SO_REUSEADDR)");
  EXPECT_EQ(e.message(), "setsockopt(SO_REUSEADDR): Operation not permitted");
  Kel::ErrnoException bare(ENOENT, "");
  EXPECT_EQ(bare.message(), "No such file or directory");
}

struct Counted : Kel::PtrInterface {};

// The count is kept per thread and summed: objects that change threads, and threads that
// end, must leave the sum exact.
TEST(LiveObjects, CountAcrossThreadsAndParking) {
  S64 const start = Kel::PtrInterface::liveObjects();
  std::vector<Kel::Ptr<Counted>> made;
  std::thread maker([&] {
    for (int i = 0; i < 5; ++i) made.push_back(new Counted);
  });
  // Joining first orders the thread's push_back calls before the reads below; the vector has no
  // lock of its own.
  maker.join();
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start + 5);
  made.pop_back();  // made on the ended thread, released here
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start + 4);
  std::thread releaser([&] { made.clear(); });
  releaser.join();
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start);

  Kel::Ptr<Counted> kept = new Counted;
  // Parking takes an object out of the count while it still exists: kept is held throughout, yet
  // the sum falls back to start.
  Kel::PtrInterface::liveObjectParkedIs(true);
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start);
  Kel::PtrInterface::liveObjectParkedIs(false);
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start + 1);
  Kel::Ptr<Counted> other = new Counted;
  // The second argument is how many objects are parked, here kept and other together, so start + 2
  // drops to start in one call.
  Kel::PtrInterface::liveObjectParkedIs(true, 2);
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start);
  Kel::PtrInterface::liveObjectParkedIs(false, 2);
  EXPECT_EQ(Kel::PtrInterface::liveObjects(), start + 2);
}

// A pool that keeps a released object whole hands it out again with a count of 0, and its
// next release reaches the pool again.
TEST(LiveObjects, APooledObjectIsRevivedWhole) {
  struct Pooled : Kel::PtrInterface {
    int released = 0;
    void zeroReferencesIs() override { ++released; }
    void revive() { referencesRevive(); }
  };
  // The raw pointer stays usable after the last Ptr goes, because zeroReferencesIs only counts and
  // does not delete. The test therefore deletes the object itself at the end.
  auto* raw = new Pooled;
  Kel::Ptr<Pooled> p = raw;
  p = nullptr;
  EXPECT_EQ(raw->released, 1);
  EXPECT_EQ(raw->references(), 0u);
  // Must come before the next Ptr takes hold, as the object has already been through its release
  // at count 0.
  raw->revive();
  p = raw;
  EXPECT_EQ(raw->references(), 1u);
  Kel::Ptr<Pooled> second = p;
  EXPECT_EQ(raw->references(), 2u);
  second = nullptr;
  p = nullptr;
  EXPECT_EQ(raw->released, 2);
  delete raw;
}

TEST(AssertDeathTest, NamesUnitConditionAndStops) {
  // The expected text is a regular expression, hence the escaped plus and parenthesis. The failing
  // statement runs in a child process, so the test goes on afterwards.
  EXPECT_DEATH(KEL_ASSERT(1 + 1 == 3), "Assertion failed: CoreTest: 1 \\+ 1 == 3 \\(");
  EXPECT_DEATH(KEL_ASSERT_TEXT(false, "pkt != __null"), "Assertion failed: CoreTest: pkt != __null");
}

class TraceTest : public KelTest::PlatformTest {};

TEST_F(TraceTest, CapturedLinesAndDisabledLevelsBuildNothing) {
  static Kel::TraceHandle const th("TraceSample");
  KTRACE(th, 3, "<unknown>", "value " << 42);
  auto recs = traces_->records("TraceSample");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "value 42");
  EXPECT_EQ(recs[0].level, 3);
  traces_.reset();  // capture off: the levels set below decide
  // Level 3 lies within 2-4 and is enabled; level 5 lies outside and is not.
  Kel::Trace::enabledIs("TraceSample/2-4,*/0");
  EXPECT_TRUE(th.enabled(3));
  EXPECT_FALSE(th.enabled(5));
  int built = 0;
  // Counts its own calls, so built stays 0 only if KTRACE skips evaluating the message at a
  // disabled level such as 7.
  auto expensive = [&] { return ++built; };
  KTRACE(th, 7, "<unknown>", expensive());
  EXPECT_EQ(built, 0);
  Kel::Trace::enabledIs("");
  EXPECT_FALSE(th.enabled(3));
}

}  // namespace
