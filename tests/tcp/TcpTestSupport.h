#pragma once
// What the TCP tests share: texts of values and refusals, a shell for the kernel's tools,
// and a check that a descriptor is still open.
#include <Kel/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// Each call throws Kel::ImmutableAttrMutationException with the text.
inline void expectImmutable(std::vector<std::function<void()>> const& calls, char const* text) {
  for (auto const& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (Kel::ImmutableAttrMutationException const& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// How a state machine's text ends: " this=", its whole address, ">".
inline std::string thisSuffix(void const* machine) {
  char text[40];
  std::snprintf(text, sizeof text, " this=%p>", machine);
  return text;
}

inline bool fdOpen(int fd) {
  struct stat st;
  return fd >= 0 && ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
}

}  // namespace TcpTest
