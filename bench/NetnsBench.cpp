// socketAt against the bare system calls, inside the tests' private network sandbox:
// - into the caller's own namespace (DEFAULT_NS, nothing pinned under it) it must cost no
//   more than twice a socket() and close();
// - into another named namespace no more than 1.1 times the bare sequence that enters it,
//   opens the socket and comes back. The bare sequence is measured twice: opening the
//   thread's own namespace file at each call, as any caller that does not know where its
//   thread is must, and holding it open across calls, the lower bound of a caller that does.
// Each comparison also runs paired, both sides in turn within every iteration, because the
// load of a shared machine drifts more between two benchmarks than the difference measured;
// the paired benchmarks' `ratio` counters (socketAt's time over the baseline's) are the
// figures to read.
#include "Paired.h"

#include <Orvan/NetnsUtils.h>

#include <KelTest/Sandbox.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace {

char const otherNs[] = "bench";
char const otherPath[] = "/var/run/netns/bench";
char const threadNs[] = "/proc/thread-self/ns/net";
constexpr int sockType = SOCK_DGRAM | SOCK_CLOEXEC;

void socketClose() {
  int s = ::socket(AF_INET, sockType, 0);
  benchmark::DoNotOptimize(s);
  ::close(s);
}

void socketAtClose(char const* ns) {
  int s = Orvan::socketAt(AF_INET, sockType, 0, ns);
  benchmark::DoNotOptimize(s);
  ::close(s);
}

// Into the other namespace and back, the thread's own namespace given (saved) or opened here.
void bareOther(int saved) {
  int const own = saved >= 0 ? saved : ::open(threadNs, O_RDONLY | O_CLOEXEC);
  int const target = ::open(otherPath, O_RDONLY | O_CLOEXEC);
  ::setns(target, CLONE_NEWNET);
  int s = ::socket(AF_INET, sockType, 0);
  benchmark::DoNotOptimize(s);
  ::setns(own, CLONE_NEWNET);
  ::close(target);
  if (own != saved) ::close(own);
  ::close(s);
}

int heldSaved() {
  static int const fd = ::open(threadNs, O_RDONLY | O_CLOEXEC);
  return fd;
}

void BM_SocketClose(benchmark::State& state) {
  for (auto _ : state) socketClose();
}
BENCHMARK(BM_SocketClose);

void BM_SocketAtDefault(benchmark::State& state) {
  for (auto _ : state) socketAtClose(Orvan::DEFAULT_NS);
}
BENCHMARK(BM_SocketAtDefault);

void BM_BareOtherNsOpeningOwn(benchmark::State& state) {
  for (auto _ : state) bareOther(-1);
}
BENCHMARK(BM_BareOtherNsOpeningOwn);

void BM_BareOtherNsHoldingOwn(benchmark::State& state) {
  for (auto _ : state) bareOther(heldSaved());
}
BENCHMARK(BM_BareOtherNsHoldingOwn);

void BM_SocketAtOtherNs(benchmark::State& state) {
  for (auto _ : state) socketAtClose(otherNs);
}
BENCHMARK(BM_SocketAtOtherNs);

// Blocks of 200 of both in turn within each iteration.
template <class Baseline, class Ours>
void paired(benchmark::State& state, Baseline baseline, Ours ours) {
  BenchPaired::Seconds const t = BenchPaired::run(state, baseline, ours, 200);
  state.counters["ratio"] = t.baseline > 0 ? t.ours / t.baseline : 0;
}

void BM_DefaultPairedRatio(benchmark::State& state) {
  paired(state, socketClose, [] { socketAtClose(Orvan::DEFAULT_NS); });
}
BENCHMARK(BM_DefaultPairedRatio)->UseManualTime();

void BM_OtherOpeningOwnPairedRatio(benchmark::State& state) {
  paired(state, [] { bareOther(-1); }, [] { socketAtClose(otherNs); });
}
BENCHMARK(BM_OtherOpeningOwnPairedRatio)->UseManualTime();

void BM_OtherHoldingOwnPairedRatio(benchmark::State& state) {
  paired(state, [] { bareOther(heldSaved()); }, [] { socketAtClose(otherNs); });
}
BENCHMARK(BM_OtherHoldingOwnPairedRatio)->UseManualTime();

// The default once pinned on another namespace and unpinned again, as a test or an operator
// may leave it: the thread that saw it elsewhere must come back to the short path.
void BM_DefaultAfterPinnedElsewherePairedRatio(benchmark::State& state) {
  char const defaultPath[] = "/var/run/netns/default";
  int const fd = ::open(defaultPath, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
  bool const pinned = fd >= 0 && ::mount(otherPath, defaultPath, nullptr, MS_BIND, nullptr) == 0;
  if (fd >= 0) ::close(fd);
  if (pinned) socketAtClose(Orvan::DEFAULT_NS);
  ::umount2(defaultPath, MNT_DETACH);
  ::unlink(defaultPath);
  if (!pinned) {
    state.SkipWithError("cannot pin the default elsewhere");
    return;
  }
  paired(state, socketClose, [] { socketAtClose(Orvan::DEFAULT_NS); });
}
// Last: before the thread came back, every later default socket of this thread took the long way.
BENCHMARK(BM_DefaultAfterPinnedElsewherePairedRatio)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the sandbox needs a single-threaded process.
  if (!KelTest::enterNetSandbox() || Orvan::netNsAdd(otherNs) != 0) {
    std::fprintf(stderr, "NetnsBench needs the network sandbox (root or user namespaces)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
