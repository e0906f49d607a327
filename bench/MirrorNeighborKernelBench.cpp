// The kernel mirror's neighbours against the kernel, in namespaces of the benchmark's own
// sandbox, both receive buffers at 2 MiB (DOZI_RCVBUFSIZE, SO_RCVBUFFORCE for the baselines):
// - BM_TimeToReady: `managerFactory` with a directory and the ARP cap at 200,000 on a namespace
//   of 100,000 permanent neighbours (the factory returns once the dump is stored), the Flikker
//   rings closed and open in memory, beside a bare RTM_GETNEIGH dump loop and
//   `ip -n X neigh show > /dev/null`, all four paired in each iteration. Goals: `vsDump` at
//   most 3, `vsIp` at most 1, `openVsClosed` at most 1.3.
// - BM_EventsFullSpeed: a writer thread replaces 1000 permanent neighbours of another
//   namespace (a new MAC address each round, so that each replacement is an event) at full
//   speed, no acknowledgement, for 2 s, once read by a bare subscriber loop and once by a
//   Manager's event loop. Goal: `ourEnobufs` no more than `bareEnobufs`; `writerRate` is the
//   replacements a second the kernel took.
// - BM_BurstDrain: 4000 replacements queued while the loop rests, then read: the Manager's
//   `doServiceNetlinkFdIndefinitely` against a bare recv + NLMSG walk. Goal: `ratio` (our rate
//   over the bare one's) 0.5 or more.
// - BM_SweepInTheKernelPaired: 100,000 stored neighbours deleted by `ip -batch` while the loop
//   rests, 100,000 confirmed ones waiting under the cap; the resync, all its sweep's turns
//   with the default limit, against the same with limit 0. Goal: `ratio` 0.5 or more.
// - BM_ResyncUnderWriter: a resync of the 100,000 while a writer replaces 1000 of them at
//   20,000 to 100,000 a second and at full speed (0): the overflows it meets.
#include "MirrorBenchSupport.h"
#include "Paired.h"
#include "SandboxMain.h"

#include <Orvan/KernelNetworkInfo.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/NetlinkUtils.h>
#include <Orvan/NetnsUtils.h>

#include <Flikker/Flikker.h>
#include <Kel/Activity.h>
#include <Kel/Trace.h>

#include <benchmark/benchmark.h>

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using KernelNetworkInfo::Manager;

char const bigNs[] = "benchneigh";
char const eventNs[] = "benchevents";
constexpr int bigCount = 100000;
constexpr int eventCount = 1000;
constexpr int rcvBuf = 2 << 20;
constexpr int burst = 4000;

int v0Index = 0;  // in eventNs

// Both namespaces, and v0's index for the writer's requests.
bool fill() {
  ::setenv("DOZI_RCVBUFSIZE", std::to_string(rcvBuf).c_str(), 1);
  if (!MirrorBench::permanentNeighbours(bigNs, bigCount) || !MirrorBench::permanentNeighbours(eventNs, eventCount))
    return false;
  Kel::Ptr<KernelNetworkInfo::Root> const root = KernelNetworkInfo::rootFactory("index");
  Manager::Ptr const m = KernelNetworkInfo::managerFactory(nullptr, root, nullptr, nullptr, eventNs);
  Kel::Ptr<KernelNetworkInfo::Interface> const v0 = root->interfaceByName("v0");
  v0Index = v0 ? int(v0->ifIndex()) : 0;
  return v0Index > 0;
}

U64 bareNeighbours = 0;
void bareDump() { bareNeighbours += MirrorBench::bareDump(bigNs, RTM_GETNEIGH, RTM_NEWNEIGH); }

void ipShow() {
  if (std::system((std::string("ip -n ") + bigNs + " neigh show > /dev/null").c_str()) != 0) std::abort();
}

// A neighbour-mirroring Manager of `ns` under a fresh shared entity, the seconds its factory took.
struct Mirror {
  Kel::Ptr<KernelNetworkInfo::Root> root = KernelNetworkInfo::rootFactory("bench");
  Kel::Ptr<Arp::NeighborDir> dir = Arp::neighborDirFactory("bench");
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> shared = KernelNetworkInfo::arpNeighborSharedDataFactory();
  Manager::Ptr m;
  double seconds = 0;
  explicit Mirror(char const* ns, U32 cap = 200000) {
    shared->maxArpEntriesInNeighborDirByDeviceNameIs(cap);
    seconds = BenchPaired::secondsOf([&] { m = KernelNetworkInfo::managerFactory(nullptr, root, dir, shared, ns); });
  }
  U32 stored() const { return shared->neighborDirNumArpEntry(); }
};

double readyIn(bool ringsOpen) {
  if (ringsOpen) Flikker::openIs("");
  double seconds = 0;
  bool whole = false;
  {
    Mirror const mirror(bigNs);
    seconds = mirror.seconds;
    whole = mirror.stored() == U32(bigCount) && !mirror.m->resyncInProgress();
  }
  Flikker::close();
  if (!whole) std::abort();
  return seconds;
}

void BM_TimeToReady(benchmark::State& state) {
  double closed = 0, open = 0, dump = 0, ip = 0;
  int turn = 0;
  for (auto _ : state) {
    // Each side first in turn: the machine's load drifts.
    for (int i = 0; i < 4; ++i) {
      switch ((turn + i) % 4) {
        case 0: {
          double const t = readyIn(false);
          closed += t;
          state.SetIterationTime(t);
          break;
        }
        case 1:
          open += readyIn(true);
          break;
        case 2:
          dump += BenchPaired::secondsOf(bareDump);
          break;
        default:
          ip += BenchPaired::secondsOf(ipShow);
      }
    }
    ++turn;
  }
  state.counters["vsDump"] = dump > 0 ? closed / dump : 0;
  state.counters["vsIp"] = ip > 0 ? closed / ip : 0;
  state.counters["openVsClosed"] = closed > 0 ? open / closed : 0;
  state.counters["dump_ms"] = benchmark::Counter(dump * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["ip_ms"] = benchmark::Counter(ip * 1e3, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(S64(state.iterations()) * bigCount);
}
BENCHMARK(BM_TimeToReady)->Unit(benchmark::kMillisecond)->Iterations(8)->UseManualTime();

// Replacements of the event namespace's neighbours, in rounds of eventCount, each round with
// MAC addresses of its own; no acknowledgement asked for.
class Writer {
 public:
  explicit Writer(char const* ns = eventNs, int ifIndex = v0Index)
      : fd_(Orvan::socketAt(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE, ns)), ifIndex_(ifIndex) {
    if (fd_ < 0) std::abort();
    int const big = 8 << 20;  // the kernel's refusals, if any, must not block the writer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  ~Writer() { ::close(fd_); }
  Writer(Writer const&) = delete;
  Writer& operator=(Writer const&) = delete;

  void send(U32 n) {
    for (U32 i = 0; i < n; ++i, ++sent_) {
      Request r{};
      r.h.nlmsg_len = sizeof r;
      r.h.nlmsg_type = RTM_NEWNEIGH;
      r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
      r.h.nlmsg_seq = sent_;
      r.nd.ndm_family = AF_INET;
      r.nd.ndm_ifindex = ifIndex_;
      r.nd.ndm_state = NUD_PERMANENT;
      r.dstHdr = {RTA_LENGTH(4), NDA_DST};
      U32 const k = sent_ % eventCount;
      U32 const round = sent_ / eventCount;
      U8 const dst[4] = {10, 0, U8(k >> 8), U8(k)};
      std::memcpy(r.dst, dst, 4);
      r.macHdr = {RTA_LENGTH(6), NDA_LLADDR};
      U8 const mac[6] = {2, U8(round >> 8), U8(round), 0, U8(k >> 8), U8(k)};
      std::memcpy(r.mac, mac, 6);
      if (::send(fd_, &r, sizeof r, 0) != ssize_t(sizeof r)) std::abort();
    }
  }
  U64 sent() const { return sent_; }

 private:
  struct Request {
    nlmsghdr h;
    ndmsg nd;
    rtattr dstHdr;
    U8 dst[4];
    rtattr macHdr;
    U8 mac[6];
    U8 pad[2];
  };
  int fd_;
  int ifIndex_;
  U64 sent_ = 0;
};

// A bare subscriber to the event namespace's neighbour events.
struct Subscriber {
  int fd = Orvan::socketAt(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE, eventNs);
  U64 messages = 0;
  U32 enobufs = 0;
  Subscriber() {
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_NEIGH;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvBuf, sizeof rcvBuf);
  }
  ~Subscriber() { ::close(fd); }
  Subscriber(Subscriber const&) = delete;
  Subscriber& operator=(Subscriber const&) = delete;
  // What waits, as the Manager's loop would: until EAGAIN.
  void drain() {
    alignas(nlmsghdr) static char buf[16384];
    for (;;) {
      ssize_t const got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) {
        if (errno != ENOBUFS) return;
        ++enobufs;
        continue;
      }
      int left = int(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
        if (h->nlmsg_type == RTM_NEWNEIGH) ++messages;
    }
  }
};

constexpr double eventSeconds = 2.0;

// A writer thread, at `rate` replacements a second (0: full speed), while `serve` reads for
// `seconds`; the replacements sent.
template <class Serve>
U64 underWriter(Writer& writer, double rate, double seconds, Serve&& serve) {
  std::atomic<bool> stop{false};
  auto const start = std::chrono::steady_clock::now();
  std::thread t([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      double const due = rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (rate == 0 || double(writer.sent()) + 100 <= due)
        writer.send(100);
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto const end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) serve();
  stop = true;
  t.join();
  return writer.sent();
}
U64 underFullSpeed(auto&& serve) {
  Writer writer;
  return underWriter(writer, 0, eventSeconds, serve);
}

void BM_EventsFullSpeed(benchmark::State& state) {
  U64 bareEnobufs = 0, ourEnobufs = 0, sent = 0, bareEvents = 0;
  for (auto _ : state) {
    {
      Subscriber sub;
      sent += underFullSpeed([&] {
        pollfd p{sub.fd, POLLIN, 0};
        ::poll(&p, 1, 10);
        sub.drain();
      });
      bareEnobufs += sub.enobufs;
      bareEvents += sub.messages;
    }
    Mirror const mirror(eventNs);
    double const t = BenchPaired::secondsOf([&] {
      sent += underFullSpeed([] { Kel::activityManager()->runOnce(0.01); });
    });
    ourEnobufs += mirror.m->enobufs();
    state.SetIterationTime(t);
  }
  double const n = double(state.iterations());
  state.counters["bareEnobufs"] = double(bareEnobufs) / n;
  state.counters["ourEnobufs"] = double(ourEnobufs) / n;
  state.counters["writerRate"] = double(sent) / (2 * n * eventSeconds);
  state.counters["bareEventRate"] = double(bareEvents) / (n * eventSeconds);
}
BENCHMARK(BM_EventsFullSpeed)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_BurstDrain(benchmark::State& state) {
  Subscriber sub;
  Mirror const mirror(eventNs);
  Manager& m = *mirror.m;
  Writer writer;
  U32 const enobufsBefore = m.enobufs();
  BenchPaired::paired(
      state, double(burst),
      [&] {
        U64 const before = sub.messages;
        writer.send(burst);
        double const t = BenchPaired::secondsOf([&] { sub.drain(); });
        if (sub.messages - before != U64(burst) || sub.enobufs) std::abort();
        m.doServiceNetlinkFdIndefinitely();  // the same burst waits for the Manager too
        return t;
      },
      [&] {
        writer.send(burst);
        double const t = BenchPaired::secondsOf([&] { m.doServiceNetlinkFdIndefinitely(); });
        sub.drain();
        if (m.enobufs() != enobufsBefore) std::abort();
        return t;
      });
}
BENCHMARK(BM_BurstDrain)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

// A resync of the 100,000 (`doResync(true)`, synchronous) while a writer replaces 1000 of
// them at the rate of the argument; `resyncEnobufs` counts the overflows of the resync's
// subscription socket, whose events wait through the dump and the sweep.
void BM_ResyncUnderWriter(benchmark::State& state) {
  double const rate = double(state.range(0));
  U64 enobufs = 0, sent = 0;
  double written = 0;
  for (auto _ : state) {
    Mirror const mirror(bigNs);
    Manager& m = *mirror.m;
    Writer writer(bigNs, int(mirror.root->interfaceByName("v0")->ifIndex()));
    U32 before = 0;
    double resync = 0;
    bool resynced = false;
    auto const start = std::chrono::steady_clock::now();
    sent += underWriter(writer, rate, 1.0, [&] {
      Kel::activityManager()->runOnce(0.01);
      if (resynced || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) return;
      before = m.enobufs();
      resync = BenchPaired::secondsOf([&] { m.doResync(true); });
      resynced = true;
    });
    written += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Kel::activityManager()->runOnce(0);
    enobufs += m.enobufs() - before;
    state.SetIterationTime(resync);
    if (mirror.stored() != U32(bigCount)) state.SkipWithError("the resync lost neighbours");
  }
  state.counters["resyncEnobufs"] = double(enobufs) / double(state.iterations());
  state.counters["writerRate"] = written > 0 ? double(sent) / written : 0;
}
BENCHMARK(BM_ResyncUnderWriter)
    ->Arg(20000)
    ->Arg(30000)
    ->Arg(40000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// The sweep against the kernel: 200,000 permanent neighbours under a cap of 100,000. The
// stored ones are deleted with `ip -batch` while the loop rests, then a resync, whose sweep
// lets a waiting one into each place it frees, runs all its turns; the deleted ones come back
// afterwards, untimed. The namespace is made by the first run.
char const sweepNs[] = "benchsweep";
constexpr U32 sweepHalf = 100000;

double kernelSweep(U32 limit) {
  static bool const filled = MirrorBench::permanentNeighbours(sweepNs, int(2 * sweepHalf));
  if (!filled) std::abort();
  Mirror const mirror(sweepNs, sweepHalf);
  Manager& m = *mirror.m;
  if (mirror.stored() != sweepHalf || m.neighborDirNumArpRetryEntry() != sweepHalf) std::abort();
  std::string deletions, additions;
  Kel::Ptr<Arp::ArpIntfStatus> const v0 = mirror.dir->arpIntfStatus("v0");
  for (auto e = v0->arpEntryIter(); e.valid(); ++e) {
    std::string const addr = e.key().stringValue();
    deletions += "neigh del " + addr + " dev v0\n";
    additions += "neigh add " + addr + " lladdr " + e.value().ethAddr().stringValue() + " dev v0 nud permanent\n";
  }
  if (!MirrorBench::ipBatch(sweepNs, deletions)) std::abort();
  m.maxNeighborUpdateBurstSizeIs(limit);
  double const seconds = BenchPaired::secondsOf([&] {
    m.doResync(true);
    while (m.resyncInProgress()) Kel::activityManager()->runOnce(0);
  });
  if (mirror.stored() != sweepHalf || m.neighborDirNumArpRetryEntry() != 0) std::abort();
  if (!MirrorBench::ipBatch(sweepNs, additions)) std::abort();
  return seconds;
}

void BM_SweepInTheKernelPaired(benchmark::State& state) {
  BenchPaired::paired(
      state, double(sweepHalf), [] { return kernelSweep(0); },
      [] { return kernelSweep(Manager::maxNeighborUpdateBurstSizeDefault); });
}
BENCHMARK(BM_SweepInTheKernelPaired)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  Kel::Trace::enabledIs("");
  return BenchSandbox::main(argc, argv, "MirrorNeighborKernelBench", fill);
}
