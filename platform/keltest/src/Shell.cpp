/*
 * Runs a shell command, collecting its standard output and error together; true only for exit
 * status zero.
 */
#include <KelTest/Shell.h>

#include <cstdio>

namespace KelTest {

bool shell(std::string const& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int status = ::pclose(p);
  // Filled even when the command fails.
  if (out) *out = text;
  return status == 0;
}

}  // namespace KelTest
