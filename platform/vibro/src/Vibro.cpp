/*
 * Maps names to counters held in a deque, so a caller can look a name up once and then increment
 * through the pointer it got.
 */
#include <Vibro/Vibro.h>

namespace Vibro {

U64* Writer::counterIs(Kel::String8 const& name) {
  auto [it, inserted] = byName_.try_emplace(name, nullptr);
  if (inserted) {
    try {
      it->second = &cells_.emplace_back(0);
    } catch (...) {
      // Without this, a failed allocation would leave the name mapped to null, which counter()
      // would then dereference.
      byName_.erase(it);
      throw;
    }
  }
  return it->second;
}

U64 Writer::counter(Kel::String8 const& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? 0 : *it->second;
}

void Writer::countersZeroIs() {
  for (U64& c : cells_) c = 0;
}

Kel::Ptr<Writer> writer() {
  static Kel::Ptr<Writer>* w = new Kel::Ptr<Writer>(new Writer);
  return *w;
}

}  // namespace Vibro
