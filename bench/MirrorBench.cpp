// The kernel mirror's receive engine against a bare recv + NLMSG walk. The kernel's dump of
// 100,000 permanent neighbours (a namespace of the benchmark's own sandbox, filled once with
// `ip -batch`) is recorded once, each message's family byte set to 7 so that the neighbour
// handler drops it at once (7 is AF_BRIDGE, skipped before any ring record: open rings add no
// record per message), and replayed through a datagram socket pair:
// - the Manager reads the pair as its netlink socket with doServiceNetlinkFdIndefinitely; the
//   baseline reads the same datagrams with recv and walks them with NLMSG_OK / NLMSG_NEXT;
// - only the reads are timed: each side fills the pair as far as it takes, then reads it empty;
// - the goals: the Manager keeps 0.9 of the baseline's messages per second with the Flikker rings
//   closed, 0.8 with them open in memory (`ratio` of the paired benchmarks), and allocates
//   nothing per datagram or message (`allocs/op`, and `allocs` per replay beside `datagrams`).
#include "MirrorBenchSupport.h"
#include "Paired.h"

#include <Orvan/KernelNetworkInfo.h>
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Flikker/Flikker.h>
#include <Kel/Trace.h>
#include <KelTest/Sandbox.h>

#include <benchmark/benchmark.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

char const ns[] = "bench";
constexpr int neighbours = 100000;
constexpr U8 skippedFamily = 7;

std::vector<std::string> recorded;  // the dump's datagrams, families rewritten
U64 recordedMessages = 0;

// Both ends of the replay pair: the reader's end goes to the Manager or the baseline.
struct Pair {
  int reader = -1;
  int writer = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    reader = sv[0];
    writer = sv[1];
    int const big = 64 << 20;  // room for many datagrams before the reader drains them
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  ~Pair() {
    if (reader >= 0) ::close(reader);
    ::close(writer);
  }
  Pair(Pair const&) = delete;
  Pair& operator=(Pair const&) = delete;
};

// Every recorded datagram through the pair; `read` drains it, and only that is timed.
template <class Read>
double replay(Pair const& pair, Read&& read) {
  double seconds = 0;
  for (size_t next = 0; next < recorded.size();) {
    for (; next < recorded.size(); ++next) {
      std::string const& d = recorded[next];
      if (::send(pair.writer, d.data(), d.size(), MSG_DONTWAIT) != ssize_t(d.size())) break;
    }
    auto const start = std::chrono::steady_clock::now();
    read();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return seconds;
}

// The baseline: the messages of every datagram waiting, by type.
U64 bareMessages = 0;
void bareRead(int fd) {
  alignas(nlmsghdr) static char buf[16384];
  for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
    int left = int(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == RTM_NEWNEIGH) ++bareMessages;
    }
  }
}

// A link-only Manager of the benchmark's namespace, reading `fd` from now on.
KernelNetworkInfo::Manager::Ptr managerReading(int fd) {
  KernelNetworkInfo::Manager::Ptr m =
      KernelNetworkInfo::managerFactory(nullptr, KernelNetworkInfo::rootFactory("bench"), nullptr, nullptr, ns);
  Kel::Ptr<Kel::FileDescriptor> const nl = m->netlinkFd();
  int const own = nl->descriptor();
  nl->descriptorIs(fd);
  nl->nonBlockingIs(true);
  ::close(own);
  return m;
}

void ringsOpenIs(bool open) {
  if (open)
    Flikker::openIs("");
  else
    Flikker::close();
}

void BM_BareRecvWalk(benchmark::State& state) {
  Pair const pair;
  double seconds = 0;
  for (auto _ : state) {
    seconds = replay(pair, [&] { bareRead(pair.reader); });
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(S64(state.iterations() * recordedMessages));
}
BENCHMARK(BM_BareRecvWalk)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseManualTime();

void managerReplay(benchmark::State& state, bool ringsOpen) {
  Pair pair;
  KernelNetworkInfo::Manager::Ptr const m = managerReading(pair.reader);
  pair.reader = -1;  // the Manager's now
  ringsOpenIs(ringsOpen);
  U64 const allocsBefore = BenchAllocation::made();
  for (auto _ : state) state.SetIterationTime(replay(pair, [&] { m->doServiceNetlinkFdIndefinitely(); }));
  U64 const allocs = BenchAllocation::made() - allocsBefore;
  Flikker::close();
  state.SetItemsProcessed(S64(state.iterations() * recordedMessages));
  state.counters["allocs"] = benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
  state.counters["datagrams"] = double(recorded.size());
}

void BM_ManagerRingsClosed(benchmark::State& state) { managerReplay(state, false); }
BENCHMARK(BM_ManagerRingsClosed)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseManualTime();

void BM_ManagerRingsOpen(benchmark::State& state) { managerReplay(state, true); }
BENCHMARK(BM_ManagerRingsOpen)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseManualTime();

// Both replays within every iteration, the order alternating. `ratio` is the Manager's
// messages per second over the baseline's: the figure to read; `allocs/op` per message.
void pairedRatio(benchmark::State& state, bool ringsOpen) {
  Pair const bare;
  Pair ours;
  KernelNetworkInfo::Manager::Ptr const m = managerReading(ours.reader);
  ours.reader = -1;
  BenchPaired::paired(
      state, double(recordedMessages), [&] { return replay(bare, [&] { bareRead(bare.reader); }); },
      [&] {
        ringsOpenIs(ringsOpen);
        double const s = replay(ours, [&] { m->doServiceNetlinkFdIndefinitely(); });
        Flikker::close();
        return s;
      });
}

void BM_RingsClosedPairedRatio(benchmark::State& state) { pairedRatio(state, false); }
BENCHMARK(BM_RingsClosedPairedRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

void BM_RingsOpenPairedRatio(benchmark::State& state) { pairedRatio(state, true); }
BENCHMARK(BM_RingsOpenPairedRatio)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

// The namespace, its neighbours and the recording, once.
bool fillAndRecord() {
  if (!MirrorBench::permanentNeighbours(ns, neighbours)) return false;
  MirrorBench::bareDump(ns, RTM_GETNEIGH, RTM_NEWNEIGH, [](char* buf, size_t got) {
    int left = int(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      static_cast<ndmsg*>(NLMSG_DATA(h))->ndm_family = skippedFamily;
      ++recordedMessages;
    }
    recorded.emplace_back(buf, got);
  });
  return recordedMessages >= U64(neighbours);
}

}  // namespace

int main(int argc, char** argv) {
  Kel::Trace::enabledIs("");
  if (!KelTest::enterNetSandbox() || !fillAndRecord()) {
    std::fprintf(stderr, "MirrorBench: cannot make, fill and record the benchmark namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
