#pragma once
// Violated preconditions stop the process. Assertions are never compiled out: the
// condition text is part of what callers and tests see.
#include <Kel/UnitFile.h>

#define KEL_ASSERT(cond) \
  ((cond) ? (void)0 : ::Kel::assertFailed(KEL_UNIT_FILE, __LINE__, __func__, #cond))
// For conditions whose text must read as a macro expansion ("pkt != __null").
#define KEL_ASSERT_TEXT(cond, text) \
  ((cond) ? (void)0 : ::Kel::assertFailed(KEL_UNIT_FILE, __LINE__, __func__, text))

namespace Kel {
// Writes "Assertion failed: <unit>: <text> (<func>, line <line>)" to standard error, where
// unit is the file name without directory and extension, then aborts.
[[noreturn]] void assertFailed(char const* file, int line, char const* func, char const* text);
}  // namespace Kel
