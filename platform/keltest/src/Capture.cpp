/*
 * Turns Kel's capture of traces and logs on for the life of an object and answers queries by
 * walking the captured records. The records and the switch are static in Kel, not held here, so
 * the end of one capture also ends any other of its kind.
 */
#include <KelTest/Capture.h>

#include <cstring>

namespace KelTest {

TraceCapture::TraceCapture() {
  Kel::Trace::capturedDelAll();
  Kel::Trace::captureIs(true);
}
TraceCapture::~TraceCapture() {
  Kel::Trace::captureIs(false);
  Kel::Trace::capturedDelAll();
}

// Returns copies, which stay valid after clear(). A null facility selects every record.
std::vector<Kel::Trace::Record> TraceCapture::records(char const* facility) const {
  std::vector<Kel::Trace::Record> out;
  for (auto& r : Kel::Trace::captured())
    if (!facility || r.facility == facility) out.push_back(r);
  return out;
}

// The level must match exactly. An empty prefix matches any text, and a text shorter than the
// prefix simply compares unequal.
U32 TraceCapture::count(char const* facility, int level, std::string_view prefix) const {
  U32 n = 0;
  for (auto& r : Kel::Trace::captured())
    if (r.facility == facility && r.level == level && std::string_view(r.text).substr(0, prefix.size()) == prefix)
      ++n;
  return n;
}

bool TraceCapture::contains(char const* facility, std::string_view text) const {
  for (auto& r : Kel::Trace::captured())
    if (r.facility == facility && r.text.find(text) != std::string::npos) return true;
  return false;
}

void TraceCapture::clear() { Kel::Trace::capturedDelAll(); }

LogCapture::LogCapture() {
  Kel::Log::capturedDelAll();
  Kel::Log::captureIs(true);
}
LogCapture::~LogCapture() {
  Kel::Log::captureIs(false);
  Kel::Log::capturedDelAll();
}
std::vector<Kel::Log::Record> LogCapture::records(char const* key) const {
  std::vector<Kel::Log::Record> out;
  for (auto& r : Kel::Log::captured())
    if (!key || r.key == key) out.push_back(r);
  return out;
}
void LogCapture::clear() { Kel::Log::capturedDelAll(); }

}  // namespace KelTest
