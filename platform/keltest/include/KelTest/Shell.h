#pragma once
// Running the system's tools (ip, setcap, tcpdump) from tests.
#include <string>

namespace KelTest {
// Runs cmd with /bin/sh, its standard error merged into its output: whether it exited with
// 0, and (when out is given) what it printed.
bool shell(std::string const& cmd, std::string* out = nullptr);
}  // namespace KelTest
