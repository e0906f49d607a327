#pragma once
// Trace handles: one per source file, named after the file. A level is a number 0..9 chosen
// per message; nothing is built for a disabled level.
#include <Kel/String8.h>

#include <atomic>
#include <sstream>
#include <string_view>
#include <vector>

namespace Kel {

class TraceHandle {
 public:
  explicit TraceHandle(char const* facility);
  char const* facility() const noexcept { return facility_; }
  bool enabled(int level) const noexcept {
    return (mask_->load(std::memory_order_relaxed) >> unsigned(level)) & 1u;
  }
  // Writes "<facility>/<level> <name>: <text>" to the sink (and records it while captured).
  void write(int level, char const* name, std::string_view text) const;

 private:
  char const* facility_;
  std::atomic<U32> const* mask_;  // owned by the registry, never moves
};

namespace Trace {
// "UdpPam/0-9,NetlinkNetNsSm/0-3,*/1": a facility (or * for every other one) and either a
// range of levels or one number N, meaning levels 0..N. Replaces the previous setting.
// KEL_TRACE is read the same way when the first handle is made (not under secure execution:
// setuid and file-capability programs ignore KEL_TRACE and KEL_TRACE_FILE).
void enabledIs(String8 const& spec);
// Default: standard error, or the file KEL_TRACE_FILE names (appended to, made when missing,
// never through a symbolic link).
void sinkIs(int fd);
struct Record {
  String8 facility;
  int level;
  String8 name;
  String8 text;
};
// Tests: while on, every level of every facility is enabled and recorded.
void captureIs(bool on);
bool capture();
std::vector<Record> captured();
void capturedDelAll();
}  // namespace Trace

}  // namespace Kel

#define KTRACE(handle, level, name, expr)                   \
  do {                                                      \
    if ((handle).enabled(level)) {                          \
      std::ostringstream kelOs_;                            \
      kelOs_ << expr;                                       \
      (handle).write((level), (name), kelOs_.str());        \
    }                                                       \
  } while (0)
