// Interface names: the registry's name-to-identifier conversion beside a hash-map lookup of
// the same names, printing beside it, and the natural name order beside glibc's strverscmp.
// The test plug-in's types are registered here in test mode, whatever MODVANE_PATH says. On a
// shared machine read the medians of
//   IntfIdBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//               --benchmark_report_aggregates_only=true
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

void BM_StringToIntfId(benchmark::State& state) {
  Orvan::IntfIdMgr& mgr = registry();
  auto const& n = lookupNames();
  for (auto _ : state) {
    for (auto const& name : n) benchmark::DoNotOptimize(mgr.stringToIntfId(name));
  }
  state.SetItemsProcessed(S64(state.iterations() * n.size()));
}
BENCHMARK(BM_StringToIntfId);

// Baseline: the same names found in a hash map that already holds them.
void BM_UnorderedMapFind(benchmark::State& state) {
  Orvan::IntfIdMgr& mgr = registry();
  auto const& n = lookupNames();
  std::unordered_map<std::string, U64> map;
  for (auto const& name : n) map.emplace(name, mgr.stringToIntfId(name));
  for (auto _ : state) {
    for (auto const& name : n) benchmark::DoNotOptimize(map.find(name));
  }
  state.SetItemsProcessed(S64(state.iterations() * n.size()));
}
BENCHMARK(BM_UnorderedMapFind);

void BM_IntfIdToString(benchmark::State& state) {
  Orvan::IntfIdMgr& mgr = registry();
  std::vector<U64> ids;
  for (auto const& name : lookupNames()) ids.push_back(mgr.stringToIntfId(name));
  for (auto _ : state) {
    for (U64 id : ids) benchmark::DoNotOptimize(mgr.intfIdToString(id, true));
  }
  state.SetItemsProcessed(S64(state.iterations() * ids.size()));
}
BENCHMARK(BM_IntfIdToString);

std::vector<Kel::String8> const& sortNames() {
  static std::vector<Kel::String8> const n = names(10000);
  return n;
}

// Each iteration sorts a fresh copy of the same shuffled 10,000 names.
void BM_SortCompareIntfName(benchmark::State& state) {
  registry();
  std::vector<Orvan::IntfId> ids;
  for (auto const& name : sortNames()) ids.emplace_back(name);
  for (auto _ : state) {
    std::vector<Orvan::IntfId> v = ids;
    std::sort(v.begin(), v.end(), [](Orvan::IntfId a, Orvan::IntfId b) { return Orvan::compareIntfName(a, b) < 0; });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(S64(state.iterations() * ids.size()));
}
BENCHMARK(BM_SortCompareIntfName)->Unit(benchmark::kMicrosecond);

// Baseline: the names as text, in glibc's version order; pointers are sorted, so that copying
// the vector costs no more than copying the identifiers.
void BM_SortStrverscmp(benchmark::State& state) {
  std::vector<char const*> names;
  for (auto const& name : sortNames()) names.push_back(name.c_str());
  for (auto _ : state) {
    std::vector<char const*> v = names;
    std::sort(v.begin(), v.end(), [](char const* a, char const* b) { return ::strverscmp(a, b) < 0; });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(S64(state.iterations() * names.size()));
}
BENCHMARK(BM_SortStrverscmp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
