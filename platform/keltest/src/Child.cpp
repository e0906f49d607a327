/*
 * Starts a child process with its standard input and output on two pipes, then exchanges lines
 * with it under deadlines. Both constructors prepare their work and hand it to start(), which
 * forks and keeps the parent's pipe ends. readLine() collects raw bytes in buffer_ and hands them
 * out line by line. wait() and the destructor reap the child, and pid_ is -1 once wait() has done
 * so.
 */
#include <KelTest/Child.h>

#include <Kel/Exception.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace KelTest {
namespace {

// Deadlines use this clock because setting the wall clock does not move it.
double monotonic() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A pipe may accept only part of the data, so the loop continues from what was written and retries
// after a signal.
bool writeAll(int fd, std::string const& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void report(int fd, std::string const& line) { writeAll(fd, line + "\n"); }

void Child::start(std::function<void()> const& inChild) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these ends out of executed programs, where a stray copy of a write end
  // would hold back the end of input. The dup2 copies at 0 and 1 do not inherit the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw Kel::ErrnoException(errno, "pipe2");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    throw Kel::ErrnoException(errno, "pipe2");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    throw Kel::ErrnoException(e, "fork");
  }
  if (pid_ == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // Standard input and output of the child are the pipes, for both forms.
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // A parent that dies must not leave its children running.
    ::signal(SIGPIPE, SIG_DFL);
    // Returns only when execve failed, which then shows as exit code 98. _exit skips the exit
    // handlers and stdio buffers copied from the parent.
    inChild();
    ::_exit(98);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Child::Child(std::function<int(int, int)> fn) {
  start([&] {
    int code = 99;
    try {
      code = fn(0, 1);
    } catch (...) {
    }
    ::_exit(code);
  });
}

Child::Child(std::vector<std::string> const& argv, std::vector<std::string> const& env) {
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> envs;
  // An inherited entry is dropped when env has the same name: "A=2" in env removes "A=1", and is
  // appended below.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (auto const& x : env) overridden = overridden || x.substr(0, x.find('=')) == name;
    if (!overridden) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto const& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  start([&] { ::execve(args[0], args.data(), envp.data()); });
}

Child::~Child() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::send(std::string const& line) { return in_ >= 0 && writeAll(in_, line + "\n"); }

bool Child::readLine(std::string& line, double seconds) {
  double deadline = monotonic() + seconds;
  for (;;) {
    // Buffered lines are served before the deadline is checked, so one read that brought three
    // lines satisfies three calls, even with seconds at 0.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    double left = deadline - monotonic();
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // The added millisecond rounds up: 0.0004 s left gives 1, where plain truncation would give 0
    // and make poll return at once.
    int r = ::poll(&p, 1, int(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, size_t(n));
  }
}

std::string Child::ask(std::string const& line, double seconds) {
  std::string answer;
  if (!send(line) || !readLine(answer, seconds)) return "";
  return answer;
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait(double seconds) {
  if (pid_ <= 0) return -1;
  double deadline = monotonic() + seconds;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgetting the reaped pid keeps the destructor and signal() from hitting a process that
      // later gets the same number.
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (monotonic() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    // One millisecond between checks, as waitpid has no timeout of its own.
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace KelTest
