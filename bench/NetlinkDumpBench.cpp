// A synchronous neighbour dump through the netlink client state machine against a bare
// recv + NLMSG walk loop with the same 16 KiB buffer, and against `ip neigh show`, inside a
// private network and mount namespace of the benchmark's own whose namespace "bench" holds
// 100,000 permanent neighbours (filled once with `ip -batch`):
// - the machine (groups 0x4, a callback that counts) must keep at least 0.9 of the bare loop's
//   entries per second with the Flikker rings closed, 0.8 with them open in memory;
// - it allocates nothing per datagram or message: the `allocs` counter (per dump, opening and
//   closing the machine's two sockets included) stays far below `datagrams`.
// The paired benchmarks' `rateRatio` counters are the figures to read; the single benchmarks
// show the rates themselves.
#include "Paired.h"

#include <Orvan/NetlinkNetNsSm.h>
#include <Orvan/NetnsUtils.h>

#include <Flikker/Flikker.h>
#include <Kel/Trace.h>
#include <KelTest/Sandbox.h>

#include <benchmark/benchmark.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char const ns[] = "bench";
constexpr int neighbours = 100000;

// One dump of the neighbour table the bare way: the entries and datagrams it took.
struct BareResult {
  U64 entries = 0;
  U64 datagrams = 0;
};
BareResult bareDump() {
  BareResult r;
  int const fd = Orvan::socketAt(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE, ns);
  struct {
    nlmsghdr n;
    rtgenmsg g;
  } req{};
  req.n.nlmsg_len = NLMSG_LENGTH(sizeof req.g);
  req.n.nlmsg_type = RTM_GETNEIGH;
  req.n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.g.rtgen_family = AF_UNSPEC;
  ::send(fd, &req, req.n.nlmsg_len, 0);
  alignas(nlmsghdr) char buf[16384];
  for (bool done = false; !done;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    ++r.datagrams;
    int left = int(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == RTM_NEWNEIGH) ++r.entries;
    }
  }
  ::close(fd);
  return r;
}

class Count : public Orvan::NetlinkMessageCallback {
 public:
  Count() : NetlinkMessageCallback("bench") {}
  void callback(nlmsghdr* const& msg) override {
    if (msg->nlmsg_type == RTM_NEWNEIGH) ++entries;
  }
  U64 entries = 0;
};
class Nothing : public Orvan::CleanupCallback {
 public:
  Nothing() : CleanupCallback("bench") {}
  void callback() override {}
};
class NoState : public Orvan::ClearResyncStateCallback {
 public:
  NoState() : ClearResyncStateCallback("bench") {}
  void callback() override {}
};

void BM_BareRecvWalk(benchmark::State& state) {
  U64 entries = 0;
  U64 datagrams = 0;
  for (auto _ : state) {
    BareResult const r = bareDump();
    entries += r.entries;
    datagrams += r.datagrams;
  }
  state.SetItemsProcessed(S64(entries));
  state.counters["datagrams"] = benchmark::Counter(double(datagrams), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareRecvWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void machineDump(benchmark::State& state, bool ringsOpen) {
  if (ringsOpen)
    Flikker::openIs("");
  else
    Flikker::close();
  Kel::Ptr<Count> const count(new Count);
  Kel::Ptr<Nothing> const cleanup(new Nothing);
  Kel::Ptr<NoState> const clear(new NoState);
  U64 const allocsBefore = BenchAllocation::made();
  for (auto _ : state) {
    auto sm = Orvan::netlinkNetNsSmFactory(ns, RTMGRP_NEIGH, count, cleanup, clear);
    sm->doInitializeNetlinkSocket(true, true);
  }
  U64 const allocs = BenchAllocation::made() - allocsBefore;
  Flikker::close();
  state.SetItemsProcessed(S64(count->entries));
  state.counters["allocs"] = benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
}

void BM_MachineDumpRingsClosed(benchmark::State& state) { machineDump(state, false); }
BENCHMARK(BM_MachineDumpRingsClosed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_MachineDumpRingsOpen(benchmark::State& state) { machineDump(state, true); }
BENCHMARK(BM_MachineDumpRingsOpen)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Both dumps in turn within every iteration, the order alternating, so that the drifting load
// of a shared machine weighs on both alike. `rateRatio` is the machine's entries per second
// over the bare loop's: the figure to read.
void pairedRatio(benchmark::State& state, bool ringsOpen) {
  Kel::Ptr<Count> const count(new Count);
  Kel::Ptr<Nothing> const cleanup(new Nothing);
  Kel::Ptr<NoState> const clear(new NoState);
  auto machine = [&] {
    if (ringsOpen) Flikker::openIs("");
    auto sm = Orvan::netlinkNetNsSmFactory(ns, RTMGRP_NEIGH, count, cleanup, clear);
    sm->doInitializeNetlinkSocket(true, true);
    Flikker::close();
  };
  BenchPaired::Seconds const t = BenchPaired::run(state, bareDump, machine);
  state.counters["rateRatio"] = t.ours > 0 ? t.baseline / t.ours : 0;
}

void BM_RingsClosedPairedRatio(benchmark::State& state) { pairedRatio(state, false); }
BENCHMARK(BM_RingsClosedPairedRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

void BM_RingsOpenPairedRatio(benchmark::State& state) { pairedRatio(state, true); }
BENCHMARK(BM_RingsOpenPairedRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

void BM_IpNeighShow(benchmark::State& state) {
  std::string const cmd = std::string("ip -n ") + ns + " neigh show > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ip neigh show failed");
  }
  state.SetItemsProcessed(S64(state.iterations()) * neighbours);
}
BENCHMARK(BM_IpNeighShow)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The namespace and its neighbours, once: a veth end and 100,000 permanent entries on it.
bool fill() {
  if (std::system((std::string("ip netns add ") + ns).c_str()) != 0) return false;
  char const file[] = "/tmp/orvan-neigh-bench";
  FILE* out = std::fopen(file, "w");
  if (!out) return false;
  std::fprintf(out, "link add v0 type veth peer name v1\nlink set v0 addrgenmode none\nlink set v0 up\n");
  for (int i = 0; i < neighbours; ++i)
    std::fprintf(out, "neigh add 10.%d.%d.%d lladdr 02:00:%02x:%02x:%02x:01 dev v0 nud permanent\n", i >> 16 & 0xFF,
                 i >> 8 & 0xFF, i & 0xFF, i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF);
  std::fclose(out);
  bool const ok = std::system((std::string("ip -n ") + ns + " -batch " + file).c_str()) == 0;
  ::unlink(file);
  return ok && bareDump().entries >= U64(neighbours);
}

}  // namespace

int main(int argc, char** argv) {
  Kel::Trace::enabledIs("");
  if (!KelTest::enterNetSandbox() || !fill()) {
    std::fprintf(stderr, "NetlinkDumpBench: cannot make and fill the benchmark namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
