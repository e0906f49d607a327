/*
 * Routes trace lines by facility and level to a descriptor or into memory. Handles of one facility
 * share an atomic mask cell in the registry, with one bit per level. A new spec or a switch of
 * capture recomputes every cell under the mutex, so handles built earlier follow the change
 * without being touched. write() does not test the mask itself; it formats the line and then picks
 * the destination under the same mutex.
 */
#include <Kel/Trace.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace Kel {

namespace {

constexpr U32 allLevels = 0x3FF;

// Immortal: handles in static objects trace during process exit too.
struct Registry {
  std::mutex mutex;
  std::deque<std::atomic<U32>> cells;  // never moves an element
  std::map<std::string, std::atomic<U32>*> byFacility;
  std::map<std::string, U32> configured;  // from the last spec
  U32 configuredDefault = 0;
  bool capture = false;
  int sink = 2;
  std::vector<Trace::Record> records;

  // Capture overrides the spec and enables every level; otherwise a facility's own entry wins over
  // the default.
  U32 maskFor(std::string const& f) const {
    if (capture) return allLevels;
    auto it = configured.find(f);
    return it == configured.end() ? configuredDefault : it->second;
  }
  void refresh() {
    for (auto& [f, cell] : byFacility) cell->store(maskFor(f), std::memory_order_relaxed);
  }
};

// A single number means level 0 up to it: "3" gives 0xF. A range gives just its levels: "2-4"
// gives 0x1C, and "5-2" gives 0. Levels beyond 9 are cut off, and text that is not a number counts
// as 0.
U32 parseLevels(std::string const& s) {
  auto dash = s.find('-');
  int lo = 0, hi = 0;
  if (dash == std::string::npos) {
    hi = std::atoi(s.c_str());
  } else {
    lo = std::atoi(s.substr(0, dash).c_str());
    hi = std::atoi(s.substr(dash + 1).c_str());
  }
  U32 m = 0;
  for (int l = lo < 0 ? 0 : lo; l <= hi && l <= 9; ++l) m |= 1u << unsigned(l);
  return m;
}

void applySpec(Registry& r, std::string const& spec) {
  // A spec replaces the previous one whole, so a facility it does not name falls back to the
  // default, which is 0 unless "*" sets it.
  r.configured.clear();
  r.configuredDefault = 0;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string item = spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto slash = item.find('/');
    if (!item.empty()) {
      std::string f = item.substr(0, slash);
      U32 m = slash == std::string::npos ? allLevels : parseLevels(item.substr(slash + 1));
      if (f == "*")
        r.configuredDefault = m;
      else
        r.configured[f] = m;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    // Read before main() in every program linked with the library, setuid and file-capability
    // ones too: under secure execution the environment is not trusted and the defaults hold.
    // The file is never followed through a link, so a trace cannot be aimed at another file.
    if (char const* spec = ::secure_getenv("KEL_TRACE")) applySpec(*reg, spec);
    if (char const* file = ::secure_getenv("KEL_TRACE_FILE"); file && *file) {
      int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) reg->sink = fd;
    }
    return reg;
  }();
  return *r;
}

}  // namespace

TraceHandle::TraceHandle(char const* facility) : facility_(facility) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byFacility.find(facility);
  if (it == r.byFacility.end()) {
    // The cell starts from the current settings, so a handle made after enabledIs() or captureIs()
    // needs no refresh.
    r.cells.emplace_back(r.maskFor(facility));
    it = r.byFacility.emplace(facility, &r.cells.back()).first;
  }
  mask_ = it->second;
}

void TraceHandle::write(int level, char const* name, std::string_view text) const {
  Registry& r = registry();
  std::string line;
  line.reserve(text.size() + 64);
  line += facility_;
  line += '/';
  line += char('0' + (level < 0 ? 0 : level > 9 ? 9 : level));
  line += ' ';
  line += name ? name : "<unknown>";
  line += ": ";
  line += text;
  std::lock_guard<std::mutex> lock(r.mutex);
  // Records keep the level as passed and the bare text, whereas the line shows a level clamped to
  // 0 through 9.
  if (r.capture) {
    r.records.push_back({facility_, level, name ? name : "<unknown>", String8(text)});
    return;
  }
  line += '\n';
  // One call under the mutex for the whole line, newline included, keeps other threads' lines from
  // being mixed in here.
  ssize_t ignored = ::write(r.sink, line.data(), line.size());
  (void)ignored;
}

namespace Trace {

void enabledIs(String8 const& spec) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  applySpec(r, spec);
  r.refresh();
}

void sinkIs(int fd) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sink = fd;
}

void captureIs(bool on) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Must come before refresh(), since maskFor() reads it. Turning capture off brings the
  // configured masks back and keeps the records.
  r.capture = on;
  r.refresh();
}

bool capture() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.capture;
}

std::vector<Record> captured() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.records;
}

void capturedDelAll() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.records.clear();
}

}  // namespace Trace
}  // namespace Kel
