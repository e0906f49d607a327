// Interface names: the registry's name-to-identifier conversion beside a hash-map lookup of
// the same names, printing beside it, and the natural name order beside glibc's strverscmp.
// The test plug-in's types are registered here in test mode, whatever MODVANE_PATH says. Each
// pair runs both sides in turn within every iteration; `ratio` is our rate over the
// baseline's.
#include "../tests/plugins/IntfIdTestTypes.h"

#include <Orvan/IntfId.h>
#include <Orvan/IntfIdDesc.h>
#include <Orvan/OrvanUtils.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Paired.h"

namespace {

Orvan::IntfIdMgr& registry() {
  static Orvan::IntfIdMgr* const mgr = [] {
    Orvan::IntfIdMgr* m = Kel::Entity::singleton<Orvan::IntfIdMgr>().ptr();
    m->testModeIs(true);
    m->intfIdDescDelAll();
    IntfIdTestTypes::registerTypes(*m);
    return m;
  }();
  return *mgr;
}

// Distinct names of every type, in a fixed random order.
std::vector<Kel::String8> names(size_t count) {
  std::vector<Kel::String8> all;
  for (int a = 1; a <= 16; ++a)
    for (int b = 1; b <= 16; ++b) {
      all.push_back("Ethernet" + std::to_string(a) + "/" + std::to_string(b));
      for (int c = 1; c <= 8; ++c)
        all.push_back("Ethernet" + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));
    }
  for (int v = 1; v <= 4095; ++v) all.push_back("Vlan" + std::to_string(v));
  for (int p = 1; p <= 100; ++p) {
    all.push_back("Port-Channel" + std::to_string(p));
    for (int s = 1; s <= 20; ++s) all.push_back("Port-Channel" + std::to_string(p) + "." + std::to_string(s * 10));
  }
  for (int t = 0; t < 1000; ++t) {
    all.push_back("Tunnel" + std::to_string(t));
    all.push_back("TunnelGre" + std::to_string(t));
    all.push_back("Vxlan" + std::to_string(t));
    all.push_back("Loopback" + std::to_string(t));
  }
  for (int m = 1; m <= 4; ++m) all.push_back("Management" + std::to_string(m));
  all.push_back("Cpu");
  std::mt19937 rng(7);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min(count, all.size()));
  return all;
}

std::vector<Kel::String8> const& lookupNames() {
  static std::vector<Kel::String8> const n = names(4096);
  return n;
}

template <class Items, class Ours, class Bare>
void pairOver(benchmark::State& state, Items const& items, Ours&& ours, Bare&& bare) {
  auto side = [&](auto& body) {
    return BenchPaired::secondsOf([&] {
      for (auto const& item : items) body(item);
    });
  };
  BenchPaired::paired(state, double(items.size()), [&] { return side(bare); }, [&] { return side(ours); });
}

// Baseline: the same names found in a hash map that already holds them.
void BM_StringToIntfIdVsMapFind(benchmark::State& state) {
  Orvan::IntfIdMgr& mgr = registry();
  auto const& n = lookupNames();
  std::unordered_map<std::string, U64> map;
  for (auto const& name : n) map.emplace(name, mgr.stringToIntfId(name));
  pairOver(
      state, n, [&](Kel::String8 const& name) { benchmark::DoNotOptimize(mgr.stringToIntfId(name)); },
      [&](Kel::String8 const& name) { benchmark::DoNotOptimize(map.find(name)); });
}
BENCHMARK(BM_StringToIntfIdVsMapFind)->UseManualTime();

// Baseline: the texts copied out of a hash map that already holds them.
void BM_IntfIdToStringVsMapCopy(benchmark::State& state) {
  Orvan::IntfIdMgr& mgr = registry();
  std::vector<U64> ids;
  std::unordered_map<U64, Kel::String8> map;
  for (auto const& name : lookupNames()) {
    ids.push_back(mgr.stringToIntfId(name));
    map.emplace(ids.back(), name);
  }
  pairOver(
      state, ids, [&](U64 id) { benchmark::DoNotOptimize(mgr.intfIdToString(id, true)); },
      [&](U64 id) { benchmark::DoNotOptimize(Kel::String8(map.find(id)->second)); });
}
BENCHMARK(BM_IntfIdToStringVsMapCopy)->UseManualTime();

std::vector<Kel::String8> const& sortNames() {
  static std::vector<Kel::String8> const n = names(10000);
  return n;
}

// Each side sorts a fresh copy of the same shuffled 10,000 names: ours as identifiers in
// the natural name order, the baseline as text in glibc's version order (pointers are sorted,
// so that copying the vector costs no more than copying the identifiers).
void BM_SortCompareIntfNameVsStrverscmp(benchmark::State& state) {
  registry();
  std::vector<Orvan::IntfId> ids;
  std::vector<char const*> texts;
  for (auto const& name : sortNames()) {
    ids.emplace_back(name);
    texts.push_back(name.c_str());
  }
  BenchPaired::paired(
      state, double(ids.size()),
      [&] {
        return BenchPaired::secondsOf([&] {
          std::vector<char const*> v = texts;
          std::sort(v.begin(), v.end(), [](char const* a, char const* b) { return ::strverscmp(a, b) < 0; });
          benchmark::DoNotOptimize(v.data());
        });
      },
      [&] {
        return BenchPaired::secondsOf([&] {
          std::vector<Orvan::IntfId> v = ids;
          std::sort(v.begin(), v.end(),
                    [](Orvan::IntfId a, Orvan::IntfId b) { return Orvan::compareIntfName(a, b) < 0; });
          benchmark::DoNotOptimize(v.data());
        });
      });
}
BENCHMARK(BM_SortCompareIntfNameVsStrverscmp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
