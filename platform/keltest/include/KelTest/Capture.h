#pragma once
// Capture of traces and log messages for tests: while one is alive every trace level of
// every facility is enabled and recorded instead of written.
#include <Kel/Log.h>
#include <Kel/Trace.h>

#include <string_view>
#include <vector>

namespace KelTest {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(TraceCapture const&) = delete;
  TraceCapture& operator=(TraceCapture const&) = delete;
  std::vector<Kel::Trace::Record> records(char const* facility = nullptr) const;
  U32 count(char const* facility, int level, std::string_view textPrefix = {}) const;
  bool contains(char const* facility, std::string_view text) const;  // a line containing text
  void clear();
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;
  std::vector<Kel::Log::Record> records(char const* key = nullptr) const;
  void clear();
};

}  // namespace KelTest
