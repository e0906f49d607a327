#pragma once
// The command loop of a test's peer program (a process of its own that the test starts with
// KelTest::Child and talks to by lines): every line of standard input is answered by one line
// of standard output, on the program's own event loop.
#include <functional>
#include <string>

namespace KelTest {

// One line, '\n' added, to standard output.
void peerSay(std::string const& line);
// Answers each input line with answer(line) (an escaping exception answers "error <what>")
// until Kel::activityManager()->stop() or the end of the input.
void peerServe(std::function<std::string(std::string const&)> const& answer);

}  // namespace KelTest
