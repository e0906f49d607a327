#pragma once
// Other processes in tests: a forked child running a function, or a program started with
// fork and exec, each with a pipe to its input and one from its reports. Every wait is
// bounded; a child still running when its object goes is killed and reaped.
//
// A forked child without exec shares the parent's event-loop descriptor: it may use tables
// and regions, but never the loop (no activity, no clock, no turn). A child that needs the
// loop is a program of its own.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace KelTest {

class Child {
 public:
  // fn(in, out) runs in the child: `in` reads what send() writes, `out` takes its report
  // lines. Its result is the exit code; an escaping exception exits with 99.
  explicit Child(std::function<int(int in, int out)> fn);
  // Runs argv[0] with the pipes as standard input and output, the environment extended (or
  // overridden) by "NAME=value" entries.
  Child(std::vector<std::string> const& argv, std::vector<std::string> const& env = {});
  ~Child();
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // One line, '\n' added.
  bool send(std::string const& line);
  // The next report line without its '\n'; false at the end of the reports or after `seconds`.
  bool readLine(std::string& line, double seconds = 10.0);
  // send(line), then the answer; "" when none came in time.
  std::string ask(std::string const& line, double seconds = 10.0);
  void signal(int sig);
  // The status waitpid reports; -1 when the child did not end within `seconds` (it is then
  // killed and reaped).
  int wait(double seconds = 10.0);

 private:
  void start(std::function<void()> const& inChild);
  pid_t pid_ = -1;
  int in_ = -1;   // parent's end of the child's input
  int out_ = -1;  // parent's end of the child's reports
  std::string buffer_;
};

// A report line from a forked child, '\n' added.
void report(int fd, std::string const& line);

}  // namespace KelTest
