/*
 * Gives each test fresh captures and manual time starting at 1000, and afterwards reports
 * descriptors or timers left active.
 */
#include <KelTest/Fixture.h>

#include <Vibro/Vibro.h>

namespace KelTest {

void PlatformTest::SetUp() {
  flikker_ = std::make_unique<FlikkerCapture>();  // Flikker rings
  time_ = std::make_unique<ManualTime>(1000.0);
  traces_ = std::make_unique<TraceCapture>();
  logs_ = std::make_unique<LogCapture>();
  Vibro::writer()->countersZeroIs();
}

void PlatformTest::TearDown() {
  flikker_.reset();  // Flikker rings
  auto m = Kel::activityManager();
  // These checks don't abort, so the resets below run even when one fails.
  EXPECT_EQ(m->watchedDescriptors(), 0u) << "descriptor activities still watching";
  EXPECT_EQ(m->armedTimers(), 0u) << "timers still armed, the next at " << m->nextTimeMin();
  logs_.reset();
  traces_.reset();
  time_.reset();
}

}  // namespace KelTest
