#include <KelTest/Fixture.h>

namespace KelTest {

void PlatformTest::SetUp() {
  traces_ = std::make_unique<TraceCapture>();
  logs_ = std::make_unique<LogCapture>();
}

void PlatformTest::TearDown() {
  logs_.reset();
  traces_.reset();
}

}  // namespace KelTest
