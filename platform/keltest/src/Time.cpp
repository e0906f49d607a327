#include <KelTest/Time.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>

namespace KelTest {

namespace {
// A timer that re-arms itself for a time already passed would make advance() turn for ever.
constexpr int maxTurnsPerAdvance = 100000;

// Moving time without a ManualTime would leave the process on manual time for good.
bool manualTimeOn(Kel::ActivityManager const& m) {
  if (m.manualTime()) return true;
  ADD_FAILURE() << "time moved without a KelTest::ManualTime";
  return false;
}
}  // namespace

ManualTime::ManualTime(double start)
    : wasManual_(Kel::activityManager()->manualTime()), was_(Kel::activityManager()->now()) {
  Kel::activityManager()->manualTimeIs(start);
}

ManualTime::~ManualTime() {
  if (wasManual_)
    Kel::activityManager()->manualTimeIs(was_);
  else
    Kel::activityManager()->manualTimeDel();
}

void ManualTime::set(double t) {
  auto m = Kel::activityManager();
  if (manualTimeOn(*m)) m->manualTimeIs(t);
}

void ManualTime::advance(double dt) {
  auto m = Kel::activityManager();
  if (!manualTimeOn(*m)) return;
  double target = m->now() + (dt > 0.0 ? dt : 0.0);
  int turns = 0;
  for (double next = m->nextTimeMin(); next <= target; next = m->nextTimeMin()) {
    if (++turns > maxTurnsPerAdvance) {
      ADD_FAILURE() << "timers keep coming due at " << next << "; advance() gives up";
      return;
    }
    if (next > m->now()) m->manualTimeIs(next);
    m->runOnce(0.0);
  }
  m->manualTimeIs(target);
  m->runOnce(0.0);
}

bool turn() { return Kel::activityManager()->runOnce(0.0); }

bool runUntil(std::function<bool()> const& pred, double realSeconds) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::duration<double>(realSeconds);
  auto m = Kel::activityManager();
  while (!pred()) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0.0) return pred();
    // Short slices: pred() may look at something the loop does not watch.
    m->runOnce(left < 0.01 ? left : 0.01);
  }
  return true;
}

bool runUntilQuiet(char const* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return runUntil([&] {
    timespec now;
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec > st.st_ctim.tv_sec + 1;
  });
}

void settle(int maxTurns) {
  for (int i = 0; i < maxTurns; ++i)
    if (!turn()) return;
}

}  // namespace KelTest
