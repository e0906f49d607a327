// The kernel mirror's address handling against the ip tool and a bare dump loop, on a namespace
// of the benchmark's own sandbox with 10 veth pairs of 1000 IPv4 addresses each (10,000,
// made with `ip -batch`), the Flikker rings closed:
// - BM_IpAddrShow: `ip -n X -4 addr show > /dev/null`, process start included;
// - BM_BareAddrDump: RTM_GETADDR on a socket of the namespace, read with recv until its end and
//   walked with NLMSG_OK / NLMSG_NEXT;
// - BM_IpInfoOn: `ipInfoIs(true)` on a link-only Manager, a synchronous resync with the link
//   and address dumps and the sweep, storing the 10,000 addresses (`ipInfoIs(false)` between,
//   untimed, clears them again). Goal: `vsIp` (its time over ip's, both paired in each
//   iteration) at most 1.0; `vsDump` over the bare dump's, for scale.
// - BM_AddrSweep: the addresses re-added while the loop rests and a resync stores them
//   (`store`), then flushed while the loop rests and one more resync, whose sweep removes them
//   in its one turn (`sweep`, the resync's whole time). Goal: `sweepVsStore` at most 2.
#include "MirrorBenchSupport.h"
#include "Paired.h"
#include "SandboxMain.h"

#include <Orvan/KernelNetworkInfo.h>
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Kel/Trace.h>

#include <benchmark/benchmark.h>

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

char const ns[] = "benchaddr";
constexpr int pairs = 10;
constexpr int perPair = 1000;
constexpr int addresses = pairs * perPair;

bool ipBatch(std::string const& commands) { return MirrorBench::ipBatch(ns, commands); }
bool addAddresses() {
  std::string commands;
  char line[96];
  for (int p = 0; p < pairs; ++p)
    for (int a = 0; a < perPair; ++a) {
      std::snprintf(line, sizeof line, "addr add 10.%d.%d.%d/16 dev a%d\n", p, a >> 8, a & 0xFF, p);
      commands += line;
    }
  return ipBatch(commands);
}
bool flushAddresses() {
  std::string commands;
  for (int p = 0; p < pairs; ++p) commands += "addr flush dev a" + std::to_string(p) + "\n";
  return ipBatch(commands);
}

// The namespace and its links, once; the addresses are the benchmarks'.
bool fill() {
  if (std::system((std::string("ip netns add ") + ns).c_str()) != 0) return false;
  std::string commands;
  for (int p = 0; p < pairs; ++p)
    commands += "link add a" + std::to_string(p) + " type veth peer name b" + std::to_string(p) + "\n";
  return ipBatch(commands) && addAddresses();
}

U64 bareMessages = 0;
void bareDump() { bareMessages += MirrorBench::bareDump(ns, RTM_GETADDR, RTM_NEWADDR); }

void ipShow() {
  if (std::system((std::string("ip -n ") + ns + " -4 addr show > /dev/null").c_str()) != 0) std::abort();
}

KernelNetworkInfo::Manager::Ptr linkOnlyManager(Kel::Ptr<KernelNetworkInfo::Root>* root) {
  *root = KernelNetworkInfo::rootFactory("bench");
  return KernelNetworkInfo::managerFactory(nullptr, *root, nullptr, nullptr, ns);
}
U32 storedAddresses(KernelNetworkInfo::Root const& root) {
  U32 n = 0;
  for (auto it = root.interfaceIter(); it.valid(); ++it) n += it.value()->addrs();
  return n;
}

void BM_IpAddrShow(benchmark::State& state) {
  for (auto _ : state) ipShow();
  state.SetItemsProcessed(S64(state.iterations()) * addresses);
}
BENCHMARK(BM_IpAddrShow)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

void BM_BareAddrDump(benchmark::State& state) {
  for (auto _ : state) bareDump();
  state.SetItemsProcessed(S64(state.iterations()) * addresses);
}
BENCHMARK(BM_BareAddrDump)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

void BM_IpInfoOn(benchmark::State& state) {
  Kel::Ptr<KernelNetworkInfo::Root> root;
  KernelNetworkInfo::Manager::Ptr const m = linkOnlyManager(&root);
  double ours = 0, ip = 0, dump = 0;
  bool ipFirst = false;
  for (auto _ : state) {
    ipFirst = !ipFirst;
    if (ipFirst) ip += BenchPaired::secondsOf(ipShow);
    double const t = BenchPaired::secondsOf([&] { m->ipInfoIs(true); });
    ours += t;
    if (!ipFirst) ip += BenchPaired::secondsOf(ipShow);
    dump += BenchPaired::secondsOf(bareDump);
    state.SetIterationTime(t);
    state.PauseTiming();
    if (storedAddresses(*root) != U32(addresses) || m->resyncInProgress()) {
      state.SkipWithError("the addresses were not stored");
      break;
    }
    m->ipInfoIs(false);
    state.ResumeTiming();
  }
  state.counters["vsIp"] = ip > 0 ? ours / ip : 0;
  state.counters["vsDump"] = dump > 0 ? ours / dump : 0;
  state.SetItemsProcessed(S64(state.iterations()) * addresses);
}
BENCHMARK(BM_IpInfoOn)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseManualTime();

void BM_AddrSweep(benchmark::State& state) {
  Kel::Ptr<KernelNetworkInfo::Root> root;
  KernelNetworkInfo::Manager::Ptr const m = linkOnlyManager(&root);
  m->ipInfoIs(true);
  double store = 0, sweep = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!flushAddresses() || !addAddresses()) std::abort();
    state.ResumeTiming();
    store += BenchPaired::secondsOf([&] { m->doResync(true); });
    state.PauseTiming();
    bool const stored = storedAddresses(*root) == U32(addresses);
    if (!flushAddresses()) std::abort();
    state.ResumeTiming();
    double const t = BenchPaired::secondsOf([&] { m->doResync(true); });
    sweep += t;
    state.SetIterationTime(t);
    if (!stored || storedAddresses(*root) != 0 || m->resyncInProgress()) {
      state.SkipWithError("the addresses were not stored and swept");
      break;
    }
  }
  state.counters["store"] = benchmark::Counter(store * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["sweep"] = benchmark::Counter(sweep * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["sweepVsStore"] = store > 0 ? sweep / store : 0;
  state.SetItemsProcessed(S64(state.iterations()) * addresses);
}
BENCHMARK(BM_AddrSweep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  Kel::Trace::enabledIs("");
  return BenchSandbox::main(argc, argv, "MirrorAddrBench", fill);
}
