/*
 * Prints a failed assertion to stderr and aborts, so the caller never gets control back.
 */
#include <Kel/Assert.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kel {

void assertFailed(char const* file, int line, char const* func, char const* text) {
  char const* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  char const* dot = std::strrchr(base, '.');
  // For "src/Map.cpp" base is "Map.cpp" and unitLen 3, which prints "Map".
  int unitLen = dot ? int(dot - base) : int(std::strlen(base));
  std::fprintf(stderr, "Assertion failed: %.*s: %s (%s, line %d)\n", unitLen, base, text, func, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace Kel
