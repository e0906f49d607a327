#pragma once
// The default fixture of every test of the library.
#include <Kel/Ptr.h>
#include <KelTest/Capture.h>
#include <KelTest/FlikkerCapture.h>
#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <memory>

namespace KelTest {

// Manual time from 1000.0, captured traces and logs, and every Vibro counter at 0. At the
// end every descriptor activity must have given up its descriptor and no timer may be armed:
// a derived fixture that keeps activities or reactors in members drops them in its TearDown
// before calling this one.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Flikker rings: open in memory during the test, emptied before and after it.
  std::unique_ptr<FlikkerCapture> flikker_;
  // (end of the Flikker rings)

  std::unique_ptr<ManualTime> time_;
  std::unique_ptr<TraceCapture> traces_;
  std::unique_ptr<LogCapture> logs_;
};

// Opt-in: expects no growth of live PtrInterface objects over its scope (reference
// cycles, leaked reactors).
class LiveObjects {
 public:
  LiveObjects() : start_(Kel::PtrInterface::liveObjects()) {}
  ~LiveObjects() { EXPECT_EQ(Kel::PtrInterface::liveObjects(), start_) << "live objects leaked"; }
  LiveObjects(LiveObjects const&) = delete;
  LiveObjects& operator=(LiveObjects const&) = delete;

 private:
  S64 start_;
};

}  // namespace KelTest
