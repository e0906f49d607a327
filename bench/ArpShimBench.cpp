// The ARP shim against its baselines, with the shim on the writers' own Status objects (their
// notifications are synchronous, so no loop wake-up is timed) and tracing off:
// - sync of N rows over V VRF identifiers whose names are published after the shim replayed
//   the rows (the replay drops them all, then V handleVrfCreate calls copy them), against the
//   same rows with the names published first (the replay alone). Both sides time the shim's
//   creation and the V publications, in their two orders. Goal: at most 2x the baseline's
//   time (ratio >= 0.5), at N = 10,240, V = 2,048 and at N = 1,024, V = 256;
// - one changed row through the shim (handleArpEntry: row lookup, VRF lookup, directory
//   write) against the same three steps by hand. Goal: ratio >= 0.8.
// The pairs run both sides in turn within every iteration; `ratio` is the baseline's time over
// ours.
#include "Paired.h"

#include <Kel/Trace.h>
#include <KelDrumo/DrumoMap.h>
#include <KelTest/Shm.h>
#include <Orvan/ArpShimSm.h>
#include <Orvan/ArpTable.h>
#include <Orvan/NeighborDir.h>
#include <Orvan/VrfIdMap.h>
#include <Orvan/VrfIdMapTypes.h>

#include "tests/plugins/IntfIdTestTypes.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using Arp::Table::ArpEntry;
using Arp::Table::ArpKey;
using Vrf::VrfIdMap::VrfId;

// The writers of both tables below their own entity path.
struct Tables {
  Kel::Ptr<Kel::Entity> proc;
  Kel::Ptr<Arp::Table::Status> arp;
  Kel::Ptr<Vrf::VrfIdMap::Status> vrf;
  Kel::Ptr<Vrf::VrfIdMap::Writer> names;

  Tables(std::string const& root, U32 rows) : proc(new Kel::Entity(root)) {
    KelDrumo::mountIs(root + "/arp", KelDrumo::Mode::write, rows);
    KelDrumo::mountIs(root + "/vrf", KelDrumo::Mode::write, 4096);
    arp = Arp::Table::statusFactory("arp");
    arp->parentIs(proc.ptr());
    vrf = Vrf::VrfIdMap::statusFactory("vrf");
    vrf->parentIs(proc.ptr());
    names = Vrf::VrfIdMap::writerFactory(vrf, "bench-" + root);
  }
};

// Row i of n over v VRFs: VRF 1 + i % v (the identifiers the names get in order), one of
// eight interfaces, its own address and MAC.
ArpEntry benchRow(U32 i, U32 v, U16 macTag = 0) {
  ArpKey const key(VrfId(1 + i % v), Orvan::IntfId(Kel::String8("Ethernet" + std::to_string(1 + (i / v) % 8))),
                   Orvan::IpGenAddr(Orvan::IpAddr(0x0A000000u + i)));
  return ArpEntry(key, Orvan::EthAddr(macTag, U16(i >> 16), U16(i)), false, false);
}

Kel::Ptr<Arp::ArpShimSm> shimOn(Tables const& t, Kel::Ptr<Arp::NeighborDir> const& dflt,
                                Kel::Ptr<Arp::ArpVrfStatusDir> const& vrfs) {
  return Arp::arpShimSmFactory(t.arp, t.vrf, "", true, false, dflt, vrfs);
}

void BM_SyncNamesLateVsNamesFirst(benchmark::State& state) {
  U32 const n = U32(state.range(0));
  U32 const v = U32(state.range(1));
  Tables t("sync" + std::to_string(n), n);
  for (U32 i = 0; i < n; ++i) t.arp->arpEntryIs(benchRow(i, v));
  std::vector<Kel::String8> vrfNames;
  for (U32 k = 1; k <= v; ++k) vrfNames.push_back("vrf-" + std::to_string(k));
  auto publish = [&] {
    for (Kel::String8 const& name : vrfNames) t.names->vrfIs(name);
  };
  // One side's run: fresh names and directories, the timed part, then everything dropped.
  auto run = [&](bool namesFirst) {
    t.names->reset();
    Kel::Ptr<Arp::NeighborDir> dflt = Arp::neighborDirFactory("default");
    Kel::Ptr<Arp::ArpVrfStatusDir> vrfs = Arp::arpVrfStatusDirFactory("vrfs");
    Kel::Ptr<Arp::ArpShimSm> shim;
    double const seconds = BenchPaired::secondsOf([&] {
      if (namesFirst) publish();
      shim = shimOn(t, dflt, vrfs);
      if (!namesFirst) publish();
    });
    if (vrfs->vrfStatuses() != v) state.SkipWithError("a VRF directory is missing");
    shim = nullptr;
    return seconds;
  };
  BenchPaired::paired(state, n, [&] { return run(true); }, [&] { return run(false); });
}
BENCHMARK(BM_SyncNamesLateVsNamesFirst)->Args({10240, 2048})->Args({1024, 256})->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ChangedRowShimVsByHand(benchmark::State& state) {
  constexpr U32 rows = 1024, vrfCount = 16;
  Tables t("change", rows);
  for (U32 k = 1; k <= vrfCount; ++k) t.names->vrfIs("vrf-" + std::to_string(k));
  std::vector<ArpEntry> ourRows, bareRows;
  for (U32 i = 0; i < rows; ++i) {
    ourRows.push_back(benchRow(i, vrfCount, 0x0200));
    bareRows.push_back(benchRow(i, vrfCount, 0x0400));
    t.arp->arpEntryIs(ourRows.back());
  }
  Kel::Ptr<Arp::NeighborDir> dflt = Arp::neighborDirFactory("default");
  Kel::Ptr<Arp::ArpVrfStatusDir> vrfs = Arp::arpVrfStatusDirFactory("vrfs");
  Kel::Ptr<Arp::ArpShimSm> shim = shimOn(t, dflt, vrfs);
  // Each side stores its own MACs silently first, so that every directory write is a change.
  auto bare = [&] {
    for (ArpEntry const& r : bareRows) t.arp->newArpEntry(r);
    return BenchPaired::secondsOf([&] {
      for (ArpEntry const& changed : bareRows) {
        ArpEntry const r = t.arp->arpEntry(changed.key());
        Vrf::VrfIdMap::VrfEntry const vrf = t.vrf->vrfIdToName(r.key().vrfId());
        Kel::Ptr<Arp::NeighborDir> dir = vrfs->vrfStatus(vrf.nameString());
        Kel::Ptr<Arp::ArpIntfStatus> intf = dir->arpIntfStatus(r.key().intfId().stringValue());
        intf->arpEntryIs(Arp::ArpEntryStatus(r.key().addr().v4Addr(), r.ethAddr(), r.isStatic()));
      }
    });
  };
  auto ours = [&] {
    for (ArpEntry const& r : ourRows) t.arp->newArpEntry(r);
    return BenchPaired::secondsOf([&] {
      for (ArpEntry const& changed : ourRows) shim->handleArpEntry(changed.key());
    });
  };
  BenchPaired::paired(state, rows, bare, ours);
  ours();
  ArpEntry const probe = ourRows.front();
  if (vrfs->vrfStatus("vrf-1")->arpIntfStatus("Ethernet1")->arpEntry(probe.key().addr().v4Addr()).ethAddr() !=
      probe.ethAddr())
    state.SkipWithError("the shim did not write the row");
}
BENCHMARK(BM_ChangedRowShimVsByHand)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  KelTest::ShmSandbox shm;
  IntfIdTestTypes::registryWithTypes();
  Kel::Trace::enabledIs("");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
