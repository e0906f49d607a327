// The neighbour directories against their floors:
// - arpEntryIs of a changed value and of a new address, into an interface status with one
//   reactor, must keep at least 0.5 of the rate of a bare std::unordered_map insert_or_assign
//   followed by one virtual call, and a change of a present address must allocate nothing
//   (a counting operator new gives allocs/op);
// - the kernel mirror's retry drain (the first status, its first entry, delete it by key,
//   add it again at the back) must cost at 100,000 waiting entries at most 1.3 times what it
//   costs at 1,000; the same drain on bare standard containers shows what the machine's
//   caches alone make of the step.
// - ipNeighAdd replacing a permanent entry on a veth, in a namespace the benchmark makes, must
//   keep at least 0.9 of the request rate of a bare send + recv loop of the same 48 bytes on the
//   same routing-netlink socket, and allocate nothing (tracing off).
// The paired benchmarks run both sides in turn within every iteration, so that the drifting
// load of a shared machine weighs on both alike; their `ratio` counters are the figures to
// read (for arpEntryIs our rate over the baseline's, for the drain the time per step at
// 100,000 over that at 1,000).
#include "AllocationCount.h"

#include <Orvan/NeighborDir.h>
#include <Orvan/NeighborRequests.h>
#include <Orvan/NetnsUtils.h>

#include <KelTest/Sandbox.h>

#include "tests/netns/NetlinkTestSupport.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr U32 entries = 1024;

// Updates come in no particular order: the i-th address of a fixed shuffle of 10.0/16, so
// that neither side gains from walking its memory in order.
Orvan::IpAddr address(U32 i) {
  static std::vector<U32> const order = [] {
    std::vector<U32> o(1u << 16);
    for (U32 k = 0; k < o.size(); ++k) o[k] = 0x0A000000u + k;
    std::shuffle(o.begin(), o.end(), std::mt19937(27));
    return o;
  }();
  return Orvan::IpAddr(order[i & 0xFFFF]);
}
Orvan::EthAddr mac(U32 i) { return Orvan::EthAddr(0x0200, U16(i >> 16), U16(i)); }

// The one reactor of the status: it reads what changed, as a real one does.
struct Reactor : Arp::ArpIntfStatus::NotifieeConst {
  using NotifieeConst::NotifieeConst;
  void onArpEntry(Orvan::IpAddr a) override { benchmark::DoNotOptimize(seen += a.valueNbo()); }
  U32 seen = 0;
};

// The baseline's listener: one virtual call per update.
struct Listener {
  virtual ~Listener() = default;
  virtual void onEntry(U32 key) = 0;
};
struct CountingListener : Listener {
  void onEntry(U32 key) override { benchmark::DoNotOptimize(seen += key); }
  U32 seen = 0;
};

struct OurSide {
  Kel::Ptr<Arp::NeighborDir> dir = Arp::neighborDirFactory("default");
  Kel::Ptr<Arp::ArpIntfStatus> status = dir->arpIntfStatusIs("eth0");
  Kel::Ptr<Reactor> reactor = new Reactor(status.ptr());
  U32 round = 0;

  OurSide() {
    for (U32 i = 0; i < entries; ++i) status->arpEntryIs({address(i), mac(i), false});
  }
  // Every call changes the MAC address of a present entry.
  void change(U32 i) { status->arpEntryIs({address(i % entries), mac(i + round), false}); }
  void insert(U32 i) { status->arpEntryIs({address(entries + i), mac(i), false}); }
  void dropInserted() {
    for (U32 i = 0; i < entries; ++i) status->arpEntryDel(address(entries + i));
    ++round;
  }
};

struct BaseSide {
  std::unordered_map<U32, Arp::ArpEntryStatus> map;
  Listener* listener = new CountingListener;
  U32 round = 0;

  BaseSide() {
    benchmark::DoNotOptimize(listener);
    for (U32 i = 0; i < entries; ++i) map.insert_or_assign(address(i).valueNbo(), Arp::ArpEntryStatus(address(i), mac(i), false));
  }
  ~BaseSide() { delete listener; }
  void update(Orvan::IpAddr a, Orvan::EthAddr m) {
    map.insert_or_assign(a.valueNbo(), Arp::ArpEntryStatus(a, m, false));
    listener->onEntry(a.valueNbo());
  }
  void change(U32 i) { update(address(i % entries), mac(i + round)); }
  void insert(U32 i) { update(address(entries + i), mac(i)); }
  void dropInserted() {
    for (U32 i = 0; i < entries; ++i) map.erase(address(entries + i).valueNbo());
    ++round;
  }
};

template <class Side>
void BM_Change(benchmark::State& state) {
  Side side;
  U32 i = 0;
  U64 const before = BenchAllocation::made();
  for (auto _ : state) side.change(i++);
  state.counters["allocs/op"] = double(BenchAllocation::made() - before) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Change<OurSide>)->Name("BM_ArpEntryIsChange");
BENCHMARK(BM_Change<BaseSide>)->Name("BM_UnorderedMapChange");

// A block of new addresses per iteration, timed by hand; taking them out again is not.
template <class Side>
void BM_Insert(benchmark::State& state) {
  Side side;
  U64 made = 0;
  for (auto _ : state) {
    U64 const before = BenchAllocation::made();
    auto const start = std::chrono::steady_clock::now();
    for (U32 i = 0; i < entries; ++i) side.insert(i);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    made += BenchAllocation::made() - before;
    side.dropInserted();
  }
  state.counters["allocs/op"] = double(made) / double(state.iterations() * entries);
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_Insert<OurSide>)->Name("BM_ArpEntryIsNew")->UseManualTime();
BENCHMARK(BM_Insert<BaseSide>)->Name("BM_UnorderedMapNew")->UseManualTime();

template <class Body>
double timed(Body&& body) {
  auto const start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ratio: our updates per second over the baseline's; the goal is at least 0.5.
void BM_ArpEntryIsPairedRatio(benchmark::State& state) {
  bool const inserting = state.range(0) != 0;
  OurSide ours;
  BaseSide base;
  double ourTime = 0, baseTime = 0;
  U32 i = 0;
  for (auto _ : state) {
    if (inserting) {
      ourTime += timed([&] {
        for (U32 k = 0; k < entries; ++k) ours.insert(k);
      });
      baseTime += timed([&] {
        for (U32 k = 0; k < entries; ++k) base.insert(k);
      });
      ours.dropInserted();
      base.dropInserted();
    } else {
      ourTime += timed([&] {
        for (U32 k = 0; k < entries; ++k) ours.change(i + k);
      });
      baseTime += timed([&] {
        for (U32 k = 0; k < entries; ++k) base.change(i + k);
      });
      i += entries;
    }
  }
  state.counters["ratio"] = baseTime / ourTime;
}
BENCHMARK(BM_ArpEntryIsPairedRatio)->ArgName("new")->Arg(0)->Arg(1);

// A retry directory of n waiting entries over eight devices, drained one step at a time as
// the mirror does when a place is freed and the entry goes straight back to wait.
struct RetryList {
  Kel::Ptr<Arp::NeighborDir> dir = Arp::neighborDirFactory("arpRetryNd");

  explicit RetryList(U32 n) {
    std::vector<Kel::Ptr<Arp::ArpIntfStatus>> devices;
    for (int d = 0; d < 8; ++d) devices.push_back(dir->arpIntfStatusIs("eth" + std::to_string(d)));
    for (U32 i = 0; i < n; ++i) devices[i % 8]->arpEntryIs({address(i), mac(i), false});
  }
  void step() {
    auto first = dir->arpIntfStatusIter();
    Kel::Name const device = first.key();
    Kel::Ptr<Arp::ArpIntfStatus> status = first.value();
    Arp::ArpEntryStatus const e = status->arpEntryIter().value();
    status->arpEntryDel(e.ipAddr());
    if (status->arpEntries() == 0) dir->arpIntfStatusDel(device);
    dir->arpIntfStatusIs(device)->arpEntryIs(e);
  }
};

void BM_RetryDrainStep(benchmark::State& state) {
  RetryList list(U32(state.range(0)));
  for (auto _ : state) list.step();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryDrainStep)->ArgName("waiting")->Arg(1000)->Arg(100000);

// The same drain on bare standard containers (an insertion-ordered list per device and a
// hash index into it), built the same way: what the memory of this machine alone makes of
// going from 1,000 to 100,000 waiting entries.
struct BareRetryList {
  struct Device {
    std::list<Arp::ArpEntryStatus> order;
    std::unordered_map<U32, std::list<Arp::ArpEntryStatus>::iterator> index;
  };
  std::vector<Device> devices = std::vector<Device>(8);

  explicit BareRetryList(U32 n) {
    for (U32 i = 0; i < n; ++i) {
      Device& d = devices[i % 8];
      d.order.push_back({address(i), mac(i), false});
      d.index.emplace(address(i).valueNbo(), std::prev(d.order.end()));
    }
  }
  void step() {
    Device& d = devices.front();
    Arp::ArpEntryStatus const e = d.order.front();
    auto at = d.index.find(e.ipAddr().valueNbo());
    d.order.erase(at->second);
    d.index.erase(at);
    d.order.push_back(e);
    d.index.emplace(e.ipAddr().valueNbo(), std::prev(d.order.end()));
  }
};

// ratio: time per step at 100,000 waiting entries over that at 1,000; the goal is at most
// 1.3 for the directory (RetryList). The bare containers' ratio is the machine's share.
template <class List>
void BM_DrainPairedRatio(benchmark::State& state) {
  constexpr int block = 1000;
  List small(1000);
  List large(100000);
  double smallTime = 0, largeTime = 0;
  for (auto _ : state) {
    smallTime += timed([&] {
      for (int k = 0; k < block; ++k) small.step();
    });
    largeTime += timed([&] {
      for (int k = 0; k < block; ++k) large.step();
    });
  }
  state.counters["ratio"] = largeTime / smallTime;
}
BENCHMARK(BM_DrainPairedRatio<RetryList>)->Name("BM_RetryDrainPairedRatio");
BENCHMARK(BM_DrainPairedRatio<BareRetryList>)->Name("BM_BareDrainPairedRatio");

// The neighbour requests: the same permanent entry 10.9.0.5 replaced over and over on a veth
// end of the benchmark's own namespace (0: none could be made).
int neighLink = 0;

struct NeighSides {
  Orvan::netlinkHandle h{};
  NlTest::NeighRequest bare{neighLink, 5};  // the very bytes ipNeighAdd sends
  U32 bareSeq = 1;
  Orvan::IpAddr const addr = Orvan::IpAddr(0x0A090005u);
  Orvan::EthAddr const mac = Orvan::EthAddr(0x0200, 0, 5);

  NeighSides() { Orvan::createNetlinkSocket(&h, 0, Orvan::DEFAULT_NS, SOCK_RAW, false); }
  ~NeighSides() { Orvan::closeNetlinkSocket(&h); }
  bool ok() const { return neighLink != 0 && h.fd >= 0; }
  int ours() { return Arp::ipNeighAdd(h.fd, unsigned(neighLink), addr, mac, Arp::NeighState::neighStatePermanent); }
  int baseline() {
    bare.n.nlmsg_seq = ++bareSeq;
    ::send(h.fd, &bare.n, bare.n.nlmsg_len, 0);
    char answer[36];
    if (::recv(h.fd, answer, sizeof answer, 0) < ssize_t(NLMSG_LENGTH(sizeof(int)))) return -1;
    int code;
    std::memcpy(&code, NLMSG_DATA(reinterpret_cast<nlmsghdr*>(answer)), sizeof code);
    return code;
  }
};

bool skipWithoutLink(benchmark::State& state, NeighSides const& sides) {
  if (sides.ok()) return false;
  state.SkipWithError("no private network namespace with a veth pair here");
  return true;
}

void BM_IpNeighAdd(benchmark::State& state) {
  NeighSides sides;
  if (skipWithoutLink(state, sides)) return;
  int failed = 0;
  U64 const before = BenchAllocation::made();
  for (auto _ : state) failed += sides.ours() != 0;
  state.counters["allocs/op"] = double(BenchAllocation::made() - before) / double(state.iterations());
  state.counters["failed"] = failed;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpNeighAdd);

void BM_BareNeighSendRecv(benchmark::State& state) {
  NeighSides sides;
  if (skipWithoutLink(state, sides)) return;
  int failed = 0;
  for (auto _ : state) failed += sides.baseline() != 0;
  state.counters["failed"] = failed;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareNeighSendRecv);

// ratio: our requests per second over the bare loop's; the goal is at least 0.9.
void BM_IpNeighAddPairedRatio(benchmark::State& state) {
  constexpr int block = 64;
  NeighSides sides;
  if (skipWithoutLink(state, sides)) return;
  double ourTime = 0, baseTime = 0;
  U64 made = 0;
  for (auto _ : state) {
    U64 const before = BenchAllocation::made();
    ourTime += timed([&] {
      for (int k = 0; k < block; ++k) benchmark::DoNotOptimize(sides.ours());
    });
    made += BenchAllocation::made() - before;
    baseTime += timed([&] {
      for (int k = 0; k < block; ++k) benchmark::DoNotOptimize(sides.baseline());
    });
  }
  state.counters["ratio"] = baseTime / ourTime;
  state.counters["allocs/op"] = double(made) / double(state.iterations() * block);
}
BENCHMARK(BM_IpNeighAddPairedRatio);

}  // namespace

int main(int argc, char** argv) {
  // Never the host's neighbour table: the requests run only in a namespace of our own.
  if (KelTest::enterNetSandbox() && NetTest::sh("ip link add ban0 type veth peer name ban1") &&
      NetTest::sh("ip link set ban0 up"))
    neighLink = NetTest::ifIndex(nullptr, "ban0");
  if (neighLink == 0) std::fprintf(stderr, "ArpBench: no private namespace with a veth pair; ipNeighAdd skipped\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
