#pragma once
// Operator-facing log messages: a key, a severity, a printf format, an explanation and a
// recommended action, defined once at load.
#include <Kel/String8.h>

#include <cstdio>
#include <vector>

namespace Kel {

extern char const* const ContactSupport;  // "Contact your support representative."

class LogHandle {
 public:
  LogHandle(char const* key, int severity, char const* format, char const* explanation,
            char const* recommendedAction, double minInterval, double burst, int flags) noexcept
      : key_(key), severity_(severity), format_(format), explanation_(explanation),
        recommendedAction_(recommendedAction), minInterval_(minInterval), burst_(burst),
        flags_(flags) {}

  // Formats with the handle's format; the sink line is "<key>: <text>".
  template <class... A>
  void log(A... args) const {
    char buf[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if constexpr (sizeof...(A) == 0)
      std::snprintf(buf, sizeof buf, "%s", format_);
    else
      std::snprintf(buf, sizeof buf, format_, args...);
#pragma GCC diagnostic pop
    emit(buf);
  }

  char const* key() const noexcept { return key_; }
  int severity() const noexcept { return severity_; }
  char const* format() const noexcept { return format_; }
  char const* explanation() const noexcept { return explanation_; }
  char const* recommendedAction() const noexcept { return recommendedAction_; }
  double minInterval() const noexcept { return minInterval_; }
  double burst() const noexcept { return burst_; }
  int flags() const noexcept { return flags_; }

 private:
  void emit(char const* text) const;
  char const* key_;
  int severity_;
  char const* format_;
  char const* explanation_;
  char const* recommendedAction_;
  double minInterval_;
  double burst_;
  int flags_;
};

namespace Log {
struct Record {
  String8 key;
  int severity;
  String8 text;
};
void captureIs(bool on);
std::vector<Record> captured();
void capturedDelAll();
}  // namespace Log

}  // namespace Kel
