#include <Orvan/DeferClose.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// The closer is one thread per process, started once and never stopped: every scenario runs
// in a fresh process of its own (death tests run "threadsafe": the child re-executes the test).
namespace {

using Orvan::deferClose;
using Orvan::deferCloseStats;
using Orvan::DeferCloseStats;

// The child's failures are gathered and written to the standard error the parent shows.
template <class F>
void inFreshProcess(F body) {
  EXPECT_EXIT(
      {
        testing::TestPartResultArray results;
        {
          testing::ScopedFakeTestPartResultReporter reporter(
              testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          auto const& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        }
        _exit(failed ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

std::string taskFile(std::string const& tid, char const* file) {
  std::ifstream in("/proc/self/task/" + tid + "/" + file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The thread id of the closer, or "" when there is none.
std::string closerTid() {
  std::string tid;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && taskFile(e->d_name, "comm") == "deferClose\n") tid = e->d_name;
  }
  closedir(d);
  return tid;
}

U64 blockedSignals(std::string const& tid) {
  std::string const status = taskFile(tid, "status");
  auto at = status.find("SigBlk:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
}

U64 bit(int sig) { return U64(1) << (sig - 1); }

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  // Its write end is closed when the read end reports end of file.
  bool hungUpNow() const {
    pollfd p{read, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  bool readsEndOfFile() const {
    char c;
    return ::read(read, &c, 1) == 0;
  }
};

void awaitClosed(U32 n) {
  while (deferCloseStats()->closed.load() != n) sched_yield();
}

TEST(DeferClose, CloserStartsOnFirstUseAndClosesWhatItIsGiven) {
  inFreshProcess([] {
    DeferCloseStats const* s = deferCloseStats();
    EXPECT_EQ(s->queued.load(), 0u);
    EXPECT_EQ(s->closed.load(), 0u);
    EXPECT_EQ(s->closedAtOnce.load(), 0u);
    EXPECT_EQ(closerTid(), "") << "no closer before the first call";

    std::vector<Pipe> pipes(5);
    for (auto const& p : pipes) deferClose(p.write);
    EXPECT_NE(closerTid(), "");
    for (auto const& p : pipes) EXPECT_TRUE(p.readsEndOfFile());
    awaitClosed(5);
    EXPECT_EQ(s->queued.load(), 5u);
    EXPECT_EQ(s->closedAtOnce.load(), 0u);
    // The counters lie as three consecutive words.
    auto words = reinterpret_cast<U32 const*>(s);
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 5u);
    EXPECT_EQ(words[2], 0u);
  });
}

TEST(DeferClose, CloserBlocksAllButFaultSignals) {
  inFreshProcess([] {
    std::string const self = std::to_string(gettid());
    U64 const callerMaskBefore = blockedSignals(self);
    Pipe p;
    deferClose(p.write);
    // Once it has closed a descriptor the closer runs its own code, with its own mask (a
    // thread being created has every signal blocked).
    ASSERT_TRUE(p.readsEndOfFile());
    std::string const tid = closerTid();
    ASSERT_NE(tid, "");
    U64 const mask = blockedSignals(tid);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_FALSE(mask & bit(sig)) << strsignal(sig);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGCHLD, SIGIO, SIGRTMIN,
                    SIGRTMAX}) {
      EXPECT_TRUE(mask & bit(sig)) << strsignal(sig);
    }
    EXPECT_EQ(blockedSignals(self), callerMaskBefore) << "the caller's mask is left as it was";
  });
}

// The closer's close() is stalled through the seam, so the ring fills.
sem_t gate;
sem_t entered;
std::vector<int> closedByCloser;

int stalledClose(int fd) {
  sem_post(&entered);
  while (sem_wait(&gate) != 0) {
  }
  closedByCloser.push_back(fd);
  return 0;
}

TEST(DeferClose, FullRingClosesAtOnceOnTheCallersThread) {
  inFreshProcess([] {
    sem_init(&gate, 0, 0);
    sem_init(&entered, 0, 0);
    Orvan::DeferCloseSeam::closeFnIs(stalledClose);
    DeferCloseStats const* s = deferCloseStats();
    int const fake = 1000000;  // values only: the seam never closes them
    deferClose(fake);
    sem_wait(&entered);  // the closer holds the first slot and is stuck in close()
    for (int i = 1; i < 512; ++i) deferClose(fake + i);
    EXPECT_EQ(s->queued.load(), 512u);
    EXPECT_EQ(s->closed.load(), 0u);

    Pipe p;
    deferClose(p.write);
    EXPECT_TRUE(p.hungUpNow()) << "closed before deferClose returned";
    EXPECT_EQ(s->closedAtOnce.load(), 1u);
    EXPECT_EQ(s->queued.load(), 512u);

    // Released, the closer takes the slots in order, past the end of the ring.
    for (int i = 0; i < 512; ++i) sem_post(&gate);
    awaitClosed(512);
    for (int i = 512; i < 700; ++i) deferClose(fake + i);
    for (int i = 512; i < 700; ++i) sem_post(&gate);
    awaitClosed(700);
    ASSERT_EQ(closedByCloser.size(), 700u);
    for (int i = 0; i < 700; ++i) EXPECT_EQ(closedByCloser[size_t(i)], fake + i);
    EXPECT_EQ(s->closedAtOnce.load(), 1u);
  });
}

int failingThreadCreate(pthread_t*, void* (*)(void*)) { return EAGAIN; }

// Without a closer no descriptor may stay open: each is closed at once, and the start is
// tried again by the next call.
TEST(DeferClose, NoCloserThreadClosesAtOnce) {
  inFreshProcess([] {
    Orvan::DeferCloseSeam::threadCreateFnIs(failingThreadCreate);
    DeferCloseStats const* s = deferCloseStats();
    std::vector<Pipe> pipes(3);
    for (auto const& p : pipes) {
      deferClose(p.write);
      EXPECT_TRUE(p.hungUpNow());
    }
    EXPECT_EQ(s->closedAtOnce.load(), 3u);
    EXPECT_EQ(s->queued.load(), 0u);
    EXPECT_EQ(closerTid(), "");

    Orvan::DeferCloseSeam::threadCreateFnIs(nullptr);
    Pipe later;
    deferClose(later.write);
    EXPECT_NE(closerTid(), "");
    EXPECT_TRUE(later.readsEndOfFile());
    EXPECT_EQ(s->queued.load(), 1u);
    EXPECT_EQ(s->closedAtOnce.load(), 3u);
  });
}

// A child of fork() has no closer thread, whatever its parent had: its first call starts
// one of its own, which closes what the child gives it.
TEST(DeferClose, AForkedChildClosesWithACloserOfItsOwn) {
  inFreshProcess([] {
    Pipe before;
    deferClose(before.write);
    EXPECT_TRUE(before.readsEndOfFile());
    pid_t const pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Pipe inChild;
      deferClose(inChild.write);
      pollfd p{inChild.read, POLLIN, 0};
      bool const closed = poll(&p, 1, 5000) == 1 && (p.revents & POLLHUP);
      _exit(closed && closerTid() != "" && deferCloseStats()->queued.load() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  });
}

}  // namespace
