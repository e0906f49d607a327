#pragma once
// One line to a trace facility and, at the same level, to the Flikker rings, for a line the two
// say alike: the rings' format, with its values in place for the facility (Flikker::text). A
// unit's own trace macro is this one with its handle and name filled in; where the facility
// and the ring say a thing differently, KTRACE and FLIKKER stand apart instead.
#include <Flikker/Flikker.h>
#include <Kel/Trace.h>

// The facility's text is built out of line, in a cold function, so that a traced path stays
// small enough to inline. With the facility's level off and no ring open a call costs two
// loads and evaluates no argument; each side that is on evaluates the arguments once. The
// ring record is written whether or not the facility is enabled.
#define FLIKKER_TRACE(handle, level, name, ...)                                   \
  do {                                                                            \
    if ((handle).enabled(level))                                                  \
      [&]() __attribute__((cold, noinline)) {                                     \
        (handle).write((level), (name), ::Flikker::text(__VA_ARGS__));            \
      }();                                                                        \
    FLIKKER(level, __VA_ARGS__);                                                  \
  } while (0)
