#pragma once
// The shared-memory tables' exceptions: a corruption report (a table whose bytes cannot be
// trusted, or a writer that stopped inside a change) and a misuse of a table binding.
#include <stdexcept>

namespace Fenna {

struct Exception : std::runtime_error {
  using runtime_error::runtime_error;
};
struct CorruptionDetectedException : Exception {
  using Exception::Exception;
};
struct AssertException : Exception {
  using Exception::Exception;
};

}  // namespace Fenna
