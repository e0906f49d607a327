#pragma once
// Driving the event loop from tests: manual time and bounded turns. Tests never sleep;
// real time only bounds the wait for the kernel.
#include <Kel/Activity.h>

#include <functional>

namespace KelTest {

// RAII: the activity manager reads manual time while one is alive; its end restores what
// was before (real time, or the manual time of an enclosing one).
class ManualTime {
 public:
  // Binary-exact start values keep sums of timer delays free of rounding surprises.
  explicit ManualTime(double start = 1000.0);
  ~ManualTime();
  ManualTime(ManualTime const&) = delete;
  ManualTime& operator=(ManualTime const&) = delete;
  // now() = t, firing nothing: time passing inside a handler.
  static void set(double t);
  // Moves now() to each due timeMin up to now + dt in order and runs one turn there
  // (descriptors polled without waiting), then to now + dt and runs one more turn.
  static void advance(double dt);

 private:
  bool wasManual_;
  double was_;
};

// One turn without waiting; true when anything was delivered.
bool turn();
// The bound of a wait for the kernel or another process: generous, since a loaded machine
// may take many seconds for what a quiet one does at once. A wait that is met ends early.
constexpr double waitBound = 30.0;

// Turns, waiting a little real time in each for the kernel, until pred() holds or
// realSeconds have passed; returns pred().
bool runUntil(std::function<bool()> const& pred, double realSeconds = waitBound);
// Turns until the last change of the file or directory at path lies more than a second
// behind the wall clock, well past any tick of the clock the kernel stamps it with; false
// when it cannot be stat'ed or the wait ran out.
bool runUntilQuiet(char const* path);
// Turns until one delivers nothing, at most maxTurns.
void settle(int maxTurns = 100);

}  // namespace KelTest
