/*
 * Creates wheels through a factory and describes them at run time as derived from Kel::Clock.
 */
#include <Ost/TimerWheel.h>

namespace Ost {

Kel::Ptr<TimerWheel> TimerWheel::TimerWheelIs() { return new TimerWheel; }

Kel::TypeInfo const& TimerWheel::fwkType() const {
  static Kel::TypeInfo const* t = new Kel::TypeInfo("Ost::TimerWheel", &Kel::Clock::typeInfo(), {});
  return *t;
}

}  // namespace Ost
