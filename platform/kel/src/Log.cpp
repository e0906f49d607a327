/*
 * Writes log lines to descriptor 2 or, while capture is on, keeps them in memory as records
 * instead. One mutex guards the switch and the records.
 */
#include <Kel/Log.h>

#include <unistd.h>

#include <mutex>
#include <string>

namespace Kel {

char const* const ContactSupport = "Contact your support representative.";

namespace {
struct LogState {
  std::mutex mutex;
  bool capture = false;
  std::vector<Log::Record> records;
};
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}
}  // namespace

void LogHandle::emit(char const* text) const {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capture) {
    s.records.push_back({key_, severity_, text});
    return;
  }
  std::string line = std::string(key_) + ": " + text + "\n";
  // One write under the lock, so that lines logged here by two threads do not mix.
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

namespace Log {
void captureIs(bool on) {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Switching capture either way keeps the records already taken; capturedDelAll drops them.
  s.capture = on;
}
std::vector<Record> captured() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.records;
}
void capturedDelAll() {
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
}
}  // namespace Log
}  // namespace Kel
