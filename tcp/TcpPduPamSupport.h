#pragma once
// What the units of the PDU PAM share, each its own copy as when they were one file: the
// trace handle, and the errno of a failed call, taken before anything else can change it.
#include <Kel/Trace.h>

#include <cerrno>
#include <cstring>

namespace Orvan {
namespace {

Kel::TraceHandle const trace("TcpPduPam");

// The errno of a failed call, traced as "<what> <errno> (<text> )" by the caller.
struct Failure {
  int number;
  char const* text;
};
inline Failure lastFailure() {
  int const e = errno;
  return {e, std::strerror(e)};
}

}  // namespace
}  // namespace Orvan
