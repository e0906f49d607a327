// Routing-netlink requests against the bare system calls, in a private network namespace of
// the benchmark's own (a veth pair whose neighbour table the requests change):
// - `sendNetlinkMsg` on one long-lived socket, as the neighbour model sends its requests,
//   must keep at least 0.9 of the request rate of a bare send + recv loop: reading up to the
//   expected answer costs nothing when nothing stale is queued;
// - one whole request the library's way (open, bind, send, acknowledgement, close) must keep
//   at least 0.9 of a bare socket/bind/getsockname/send/recv/close loop. The same bare loop
//   opening its socket with socketAt, as the library must, shows how much of the gap is the
//   namespace lookup of socketAt (see NetnsBench) rather than the request layer.
// Each pair also runs in turn within every iteration (drifting machine load weighs on both
// alike); the `rateRatio` counters, our rate over the baseline's, are the figures to read.
#include <Orvan/NetnsUtils.h>

#include <KelTest/Sandbox.h>

#include "tests/netns/NetlinkTestSupport.h"

#include <benchmark/benchmark.h>

#include "Paired.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

int linkIndex = 0;

// The bare loop's socket, from socket() or from socketAt in the default namespace.
int openBare(bool throughSocketAt = false) {
  int const fd = throughSocketAt ? Orvan::socketAt(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, Orvan::DEFAULT_NS)
                                 : ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return fd;
}

// The same permanent neighbour replaced each time.
U32 bareSeq = 1;
int bareRequest(int fd, NlTest::NeighRequest& r) {
  r.n.nlmsg_seq = ++bareSeq;
  ::send(fd, &r.n, r.n.nlmsg_len, 0);
  char answer[36];
  if (::recv(fd, answer, sizeof answer, 0) < 20) return -1;
  int code;
  std::memcpy(&code, answer + sizeof(nlmsghdr), sizeof code);
  return code;
}

struct Persistent {
  Orvan::netlinkHandle h{};
  int bare = -1;
  NlTest::NeighRequest ours{linkIndex, 5};
  NlTest::NeighRequest theirs{linkIndex, 6};
  Persistent() {
    Orvan::createNetlinkSocket(&h, 0, Orvan::DEFAULT_NS, SOCK_RAW, false);
    bare = openBare();
  }
  ~Persistent() {
    Orvan::closeNetlinkSocket(&h);
    ::close(bare);
  }
  void library(benchmark::State& state) {
    if (Orvan::sendNetlinkMsg(&h, &ours.n) != 0) state.SkipWithError("request refused");
  }
  void baseline(benchmark::State& state) {
    if (bareRequest(bare, theirs) != 0) state.SkipWithError("request refused");
  }
};

void wholeLibrary(benchmark::State& state) {
  static NlTest::NeighRequest r{linkIndex, 7};
  Orvan::netlinkHandle h;
  Orvan::createNetlinkSocket(&h, 0, Orvan::DEFAULT_NS, SOCK_RAW, false);
  if (Orvan::sendNetlinkMsg(&h, &r.n) != 0) state.SkipWithError("request refused");
  Orvan::closeNetlinkSocket(&h);
}

template <bool throughSocketAt>
void wholeBaseline(benchmark::State& state) {
  static NlTest::NeighRequest r{linkIndex, 8};
  int const fd = openBare(throughSocketAt);
  if (bareRequest(fd, r) != 0) state.SkipWithError("request refused");
  ::close(fd);
}

void BM_PersistentSendNetlinkMsg(benchmark::State& state) {
  Persistent p;
  for (auto _ : state) p.library(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PersistentSendNetlinkMsg);

void BM_PersistentBareSendRecv(benchmark::State& state) {
  Persistent p;
  for (auto _ : state) p.baseline(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PersistentBareSendRecv);

void BM_WholeRequestLibrary(benchmark::State& state) {
  for (auto _ : state) wholeLibrary(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeRequestLibrary);

void BM_WholeRequestBare(benchmark::State& state) {
  for (auto _ : state) wholeBaseline<false>(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeRequestBare);

// Blocks of both in turn; `rateRatio` is the library's request rate over the baseline's.
template <class Ours, class Theirs>
void paired(benchmark::State& state, Ours ours, Theirs theirs) {
  BenchPaired::Seconds const s =
      BenchPaired::run(state, [&] { theirs(state); }, [&] { ours(state); }, 200);
  state.counters["rateRatio"] = s.ours > 0 ? s.baseline / s.ours : 0;
}

void BM_PersistentPairedRatio(benchmark::State& state) {
  Persistent p;
  paired(state, [&p](benchmark::State& s) { p.library(s); }, [&p](benchmark::State& s) { p.baseline(s); });
}
BENCHMARK(BM_PersistentPairedRatio)->UseManualTime();

void BM_WholeRequestPairedRatio(benchmark::State& state) {
  paired(state, wholeLibrary, wholeBaseline<false>);
}
BENCHMARK(BM_WholeRequestPairedRatio)->UseManualTime();

void BM_WholeRequestSameOpenPairedRatio(benchmark::State& state) {
  paired(state, wholeLibrary, wholeBaseline<true>);
}
BENCHMARK(BM_WholeRequestSameOpenPairedRatio)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Never the host's neighbour table: a namespace of our own, or nothing.
  if (!KelTest::enterNetSandbox() || !NetTest::sh("ip link add bnl0 type veth peer name bnl1") ||
      !NetTest::sh("ip link set bnl0 up")) {
    std::fprintf(stderr, "NetlinkBench: no private network namespace with a veth pair\n");
    return 1;
  }
  linkIndex = NetTest::ifIndex(nullptr, "bnl0");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
