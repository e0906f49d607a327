#pragma once
// What the TCP tests share: texts of values and refusals, a shell for the kernel's tools,
// and a check that a descriptor is still open.
#include <Kel/Exception.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "../values/ValueTestUtil.h"

namespace TcpTest {

using ValueTest::printed;
using ValueTest::rangeText;

inline bool sh(std::string const& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The command's standard output.
inline std::string shOut(std::string const& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline bool fdOpen(int fd) {
  struct stat st;
  return fd >= 0 && ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
}

}  // namespace TcpTest
