#pragma once
// The process's counters: named 64-bit cells that their owners increment in place. Cells are
// process-local; nothing reads another process's counters.
#include <Kel/Ptr.h>
#include <Kel/String8.h>

#include <deque>
#include <unordered_map>

namespace Vibro {

class Writer : public Kel::PtrInterface {
 public:
  // The cell of that name, created at 0 on first use; the same name gives the same cell, and
  // cells never move.
  U64* counterIs(Kel::String8 const& name);
  // 0 when unknown (tests).
  U64 counter(Kel::String8 const& name) const;
  // Tests: every cell back to 0; the cells stay valid.
  void countersZeroIs();

 private:
  std::deque<U64> cells_;  // grows at the end only, so the cells handed out never move
  std::unordered_map<Kel::String8, U64*> byName_;
};

// Process-wide, never destroyed.
Kel::Ptr<Writer> writer();

}  // namespace Vibro
