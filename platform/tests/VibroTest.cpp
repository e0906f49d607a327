/*
 * Checks that a counter's cell keeps its address while thousands of others are created, that
 * reading an unknown name gives 0, and that zeroing resets values without invalidating pointers
 * already handed out.
 */
#include <KelTest/Fixture.h>
#include <Vibro/Vibro.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using VibroTest = KelTest::PlatformTest;

TEST_F(VibroTest, CountersAreCellsThatNeverMove) {
  auto w = Vibro::writer();
  U64* a = w->counterIs("vibroTestA");
  EXPECT_EQ(*a, 0u);
  *a += 5;
  EXPECT_EQ(w->counterIs("vibroTestA"), a);
  // Enough new names to make both containers grow many times, which would expose a cell that
  // moves.
  for (int i = 0; i < 5000; ++i) w->counterIs("vibroTestMany" + std::to_string(i));
  EXPECT_EQ(w->counterIs("vibroTestA"), a);
  EXPECT_EQ(w->counter("vibroTestA"), 5u);
  EXPECT_EQ(w->counter("vibroTestUnknown"), 0u);
  w->countersZeroIs();
  EXPECT_EQ(*a, 0u);
  *a = 1;
  EXPECT_EQ(w->counter("vibroTestA"), 1u);
}

// The default fixture starts every test with every counter at 0.
TEST_F(VibroTest, FixtureStartsFromZero) {
  U64* c = Vibro::writer()->counterIs("vibroTestFixture");
  EXPECT_EQ(*c, 0u);
  *c = 1;
  TearDown();
  SetUp();
  EXPECT_EQ(*c, 0u);
}

}  // namespace
