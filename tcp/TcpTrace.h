#pragma once
// The trace conventions shared by the TCP units: every line is traced under the name
// "<unknown>", and many start with the location prefix: the operation's full signature,
// directly followed by the line number of the trace statement, a blank, the object's text
// form and a blank.
#include <Kel/Entity.h>
#include <Kel/Trace.h>
#include <Kel/ValueText.h>

#include <cerrno>

namespace Orvan::TcpTrace {
inline char const* const name = "<unknown>";

// An entity's text in the location prefix: its type and quoted name, "Orvan::TcpClientStatus('')".
inline Kel::String8 entityText(Kel::Entity const& e) {
  return Kel::String8(e.fwkType().name()) + "(" + Kel::valueToStrep(e.name()) + ")";
}

// Traces without disturbing errno, which the callers report after the trace.
class ErrnoKeeper {
 public:
  ErrnoKeeper() noexcept : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(ErrnoKeeper const&) = delete;
  ErrnoKeeper& operator=(ErrnoKeeper const&) = delete;

 private:
  int saved_;
};
}  // namespace Orvan::TcpTrace

// A trace line with the location prefix; `object` is anything with an operator<<.
#define TCP_TRACE_AT(handle, level, object, expr) \
  KTRACE(handle, level, ::Orvan::TcpTrace::name, __PRETTY_FUNCTION__ << __LINE__ << ' ' << (object) << ' ' << expr)
// A trace line without the prefix.
#define TCP_TRACE(handle, level, expr) KTRACE(handle, level, ::Orvan::TcpTrace::name, expr)
