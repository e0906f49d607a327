#pragma once
// The timer wheel of the TCP machines: a clock of its own, serviced by the process's one
// scheduler, so its timers follow every rule of Kel::Clock reactors (fire once per arming,
// parked at +infinity just before onTime(), never fired from the initial 0.0).
#include <Kel/Activity.h>

namespace Ost {

class TimerWheel : public Kel::Clock {
 public:
  using Notifiee = Kel::Clock::NotifieeConst;
  static Kel::Ptr<TimerWheel> TimerWheelIs();
  Kel::TypeInfo const& fwkType() const override;

 protected:
  TimerWheel() = default;
  ~TimerWheel() override = default;
};

}  // namespace Ost
