// The kernel mirror's neighbours.
//
// Sweep: the turns of the cleanup after a resync, all together, with the default burst limit
// (32 removals a turn, each later turn from the cleanup clock through the event loop) against
// the same sweep in one turn (limit 0), paired in every iteration; `ratio` is the one-turn
// sweep's time over ours, the goal 0.5 or more. The state is the one a resync's dump leaves,
// made in memory each iteration (untimed) on a Manager of no namespace, with datagram pairs
// for its two sockets:
// - stale: 100,000 stored neighbours the dump did not confirm and 100,000 confirmed ones
//   waiting under the cap of 100,000: every removal lets a waiting one in;
// - stale beside addresses: the same, ten more interfaces holding 1000 confirmed addresses
//   each, which a resumed turn need not sweep again;
// - resumed: one device with 50,000 kept ARP entries and 10,000 stale IPv6 ones: each turn
//   resumes at an IPv6 entry of that device.
#include "Paired.h"
#include "SandboxMain.h"

#include <Orvan/KernelNetworkInfo.h>

#include <Kel/Activity.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using KernelNetworkInfo::Manager;

constexpr char noNamespace[] = "orvan-bench-no-such-ns";

int pairOf(int* other) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  *other = sv[1];
  return sv[0];
}

Orvan::IpAddr arpAt(U32 net, U32 n) { return Orvan::IpAddr((net << 24) | n); }
Orvan::Ip6Addr ip6At(U32 n) { return Orvan::Ip6Addr(0x20010db8, 0, 0, n); }

// A Manager mirroring one device, "v0", in the middle of a resync whose dump has been read.
class SweepScene {
 public:
  explicit SweepScene(U32 cap) {
    shared_->maxArpEntriesInNeighborDirByDeviceNameIs(cap);
    shared_->maxIp6NeighborEntriesInNeighborDirByDeviceNameIs(cap);
    m_ = KernelNetworkInfo::managerFactory(nullptr, root_, dir_, shared_, noNamespace);
    m_->resyncHelperSm()->doCancelScheduledResync();
    Kel::Ptr<KernelNetworkInfo::Interface> const v0 = root_->interfaceIs(2);
    v0->ifNameIs("v0");
    root_->interfaceByNameIs("v0", v0);
  }
  ~SweepScene() {
    m_ = nullptr;
    for (int fd : {readPeer_, subPeer_})
      if (fd >= 0) ::close(fd);
  }
  SweepScene(SweepScene const&) = delete;
  SweepScene& operator=(SweepScene const&) = delete;

  Manager& manager() { return *m_; }
  // From here on what the Manager holds is old and the shadow directory is the dump's.
  void resyncStarts() {
    m_->doResync(false);  // no namespace: the fresh state of a resync, without sockets
    m_->resyncHelperSm()->doCancelScheduledResync();
    m_->netlinkFdIs("netlink")->descriptorIs(pairOf(&readPeer_));
    m_->netlinkSubscriptionSocketIs(pairOf(&subPeer_));
    m_->interfaceDuringSyncIs(2, KernelNetworkInfo::Interface::InterfaceIs(2));
    m_->interfaceByNameDuringSyncIs("v0", 2);
  }
  Kel::Ptr<Arp::ArpIntfStatus> confirmed() const { return m_->neighborDirByDeviceNameDuringSync()->arpIntfStatusIs("v0"); }
  // Ten more interfaces of `perInterface` addresses each, all confirmed by the dump.
  void confirmedAddresses(U32 perInterface) {
    for (U32 i = 0; i < 10; ++i) {
      U32 const index = 3 + i;
      Kel::Ptr<KernelNetworkInfo::Interface> const live = root_->interfaceIs(index);
      std::string const name = "a" + std::to_string(i);
      live->ifNameIs(name);
      root_->interfaceByNameIs(name, live);
      Kel::Ptr<KernelNetworkInfo::Interface> const shadow = KernelNetworkInfo::Interface::InterfaceIs(index);
      m_->interfaceDuringSyncIs(index, shadow);
      m_->interfaceByNameDuringSyncIs(name, index);
      for (U32 a = 0; a < perInterface; ++a) {
        Orvan::IpAddrWithMask const p(arpAt(20 + i, a), 8);
        live->addrIs(p, true);
        shadow->addrIs(p, true);
      }
    }
  }
  // The dump's end: every turn of the sweep.
  double sweep(U32 limit) {
    m_->maxNeighborUpdateBurstSizeIs(limit);
    m_->requestDumpStateIs(Manager::rdsCouldCleanup);
    return BenchPaired::secondsOf([&] {
      m_->doCleanupOldState();
      while (m_->resyncInProgress()) Kel::activityManager()->runOnce(0);
    });
  }

 private:
  Kel::Ptr<KernelNetworkInfo::Root> root_ = KernelNetworkInfo::rootFactory("bench");
  Kel::Ptr<Arp::NeighborDir> dir_ = Arp::neighborDirFactory("bench");
  Kel::Ptr<KernelNetworkInfo::ArpNeighborSharedData> shared_ = KernelNetworkInfo::arpNeighborSharedDataFactory();
  Manager::Ptr m_;
  int readPeer_ = -1;
  int subPeer_ = -1;
};

constexpr U32 stale = 100000;

double staleSweep(U32 limit, U32 addressesPerInterface = 0) {
  SweepScene scene(stale);
  Manager& m = scene.manager();
  for (U32 i = 0; i < stale; ++i) m.doAddNeighborEntry("v0", Orvan::EthAddr(), arpAt(10, i), true, false);
  for (U32 i = 0; i < stale; ++i) m.doAddNeighborEntry("v0", Orvan::EthAddr(), arpAt(11, i), true, false);
  scene.resyncStarts();
  scene.confirmedAddresses(addressesPerInterface);
  Kel::Ptr<Arp::ArpIntfStatus> const confirmed = scene.confirmed();
  for (U32 i = 0; i < stale; ++i) confirmed->arpEntryIs(Arp::ArpEntryStatus(arpAt(11, i), Orvan::EthAddr(), true));
  double const s = scene.sweep(limit);
  if (m.neighborDirNumArpRetryEntry() != 0 || m.neighborDirByDeviceName()->arpIntfStatus("v0")->arpEntries() != stale)
    std::abort();
  return s;
}

constexpr U32 kept = 50000;
constexpr U32 staleIp6 = 10000;

double resumedSweep(U32 limit) {
  SweepScene scene(kept + staleIp6);
  Manager& m = scene.manager();
  for (U32 i = 0; i < kept; ++i) m.doAddNeighborEntry("v0", Orvan::EthAddr(), arpAt(10, i), true, false);
  for (U32 i = 0; i < staleIp6; ++i) m.doAddIp6NeighborEntry("v0", Orvan::EthAddr(), ip6At(i + 1), true, false);
  scene.resyncStarts();
  Kel::Ptr<Arp::ArpIntfStatus> const confirmed = scene.confirmed();
  for (U32 i = 0; i < kept; ++i) confirmed->arpEntryIs(Arp::ArpEntryStatus(arpAt(10, i), Orvan::EthAddr(), true));
  double const s = scene.sweep(limit);
  if (m.neighborDirByDeviceName()->arpIntfStatus("v0")->ip6NeighborEntries() != 0) std::abort();
  return s;
}

void BM_SweepStalePaired(benchmark::State& state) {
  BenchPaired::paired(
      state, double(stale), [] { return staleSweep(0); },
      [] { return staleSweep(Manager::maxNeighborUpdateBurstSizeDefault); });
}
BENCHMARK(BM_SweepStalePaired)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

void BM_SweepStaleBesideAddressesPaired(benchmark::State& state) {
  BenchPaired::paired(
      state, double(stale), [] { return staleSweep(0, 1000); },
      [] { return staleSweep(Manager::maxNeighborUpdateBurstSizeDefault, 1000); });
}
BENCHMARK(BM_SweepStaleBesideAddressesPaired)->Unit(benchmark::kMillisecond)->Iterations(6)->UseManualTime();

void BM_SweepResumedPaired(benchmark::State& state) {
  BenchPaired::paired(
      state, double(staleIp6), [] { return resumedSweep(0); },
      [] { return resumedSweep(Manager::maxNeighborUpdateBurstSizeDefault); });
}
BENCHMARK(BM_SweepResumedPaired)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return BenchSandbox::main(argc, argv, "MirrorNeighborBench"); }
