// Hashing and comparison of the family-tagged address and prefix types, each beside the
// cost floor of the same work on raw bytes, with a count of heap allocations per operation
// (which must read 0: only text forms may allocate).
#include "AllocationCount.h"

#include <Orvan/IpGenAddr.h>
#include <Orvan/IpGenPrefix.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kValues = 1024;

// Half IPv4, half IPv6, interleaved at random, so the family test is not predictable.
std::vector<Orvan::IpGenAddr> randomAddrs() {
  std::mt19937 rng(11);
  std::vector<Orvan::IpGenAddr> v;
  for (size_t i = 0; i < kValues; ++i) {
    if (rng() % 2)
      v.push_back(Orvan::IpAddr(rng()));
    else
      v.push_back(Orvan::Ip6Addr(0x20010db8, rng() % 4, rng(), rng()));
  }
  return v;
}

// Valid prefixes of every length, often nested in one another.
std::vector<Orvan::IpGenPrefix> randomPrefixes() {
  std::mt19937 rng(13);
  std::vector<Orvan::IpGenPrefix> v;
  for (size_t i = 0; i < kValues; ++i) {
    if (rng() % 2) {
      U32 len = rng() % 33;
      v.push_back(Orvan::Prefix(Orvan::IpAddr((0x0A000000 | (rng() & 0xFFFF)) & Orvan::ipMaskOfLen(len)), len));
    } else {
      U32 len = rng() % 129;
      Orvan::Ip6Addr a(0x20010db8, rng() % 4, rng(), rng());
      v.push_back(Orvan::IpGenPrefix(a.ip6AddrMaskedByLength(len), len));
    }
  }
  return v;
}

std::vector<Orvan::IpGenAddrWithMask> randomMasked() {
  std::vector<Orvan::IpGenAddrWithMask> v;
  std::mt19937 rng(17);
  for (Orvan::IpGenAddr const& a : randomAddrs()) v.push_back(Orvan::IpGenAddrWithMask(a, rng() % 33));
  return v;
}

// Runs op(i) per iteration and reports the heap allocations it made per operation.
template <class Op>
void measure(benchmark::State& state, Op op) {
  U64 const before = BenchAllocation::made();
  size_t i = 0;
  for (auto _ : state) {
    op(i);
    ++i;
  }
  U64 const made = BenchAllocation::made() - before;
  state.counters["allocs/op"] = benchmark::Counter(double(made) / double(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void hashOf(benchmark::State& state, std::vector<T> const& values) {
  measure(state, [&](size_t i) { benchmark::DoNotOptimize(values[i % kValues].hash()); });
}

template <class T>
void lessOf(benchmark::State& state, std::vector<T> const& values) {
  measure(state, [&](size_t i) { benchmark::DoNotOptimize(values[i % kValues] < values[(i + 1) % kValues]); });
}

template <class T>
void equalOf(benchmark::State& state, std::vector<T> const& values) {
  measure(state, [&](size_t i) { benchmark::DoNotOptimize(values[i % kValues] == values[(i + 1) % kValues]); });
}

// The floors: the same bytes hashed by the standard library, compared by memcmp.
template <class T>
void baselineHashBytes(benchmark::State& state, std::vector<T> const& values) {
  measure(state, [&](size_t i) {
    std::string_view bytes(reinterpret_cast<char const*>(&values[i % kValues]), sizeof(T));
    benchmark::DoNotOptimize(std::hash<std::string_view>()(bytes));
  });
}

template <class T>
void baselineMemcmp(benchmark::State& state, std::vector<T> const& values) {
  measure(state, [&](size_t i) {
    benchmark::DoNotOptimize(std::memcmp(&values[i % kValues], &values[(i + 1) % kValues], sizeof(T)) < 0);
  });
}

void IpGenAddrHash(benchmark::State& s) { hashOf(s, randomAddrs()); }
void BaselineIp6AddrHash(benchmark::State& s) {
  std::vector<Orvan::Ip6Addr> v;
  for (Orvan::IpGenAddr const& a : randomAddrs())
    v.push_back(a.af() == Orvan::AddressFamily::ipv4 ? Orvan::Ip6Addr(a.v4Addr().value(), 0, 0, 0) : a.v6Addr());
  hashOf(s, v);
}
void BaselineStdHashBytes20(benchmark::State& s) { baselineHashBytes(s, randomAddrs()); }
void IpGenAddrLess(benchmark::State& s) { lessOf(s, randomAddrs()); }
void IpGenAddrEqual(benchmark::State& s) { equalOf(s, randomAddrs()); }
void BaselineMemcmp20(benchmark::State& s) { baselineMemcmp(s, randomAddrs()); }

void IpGenPrefixHash(benchmark::State& s) { hashOf(s, randomPrefixes()); }
void BaselineStdHashBytes24(benchmark::State& s) { baselineHashBytes(s, randomPrefixes()); }
void IpGenPrefixLess(benchmark::State& s) { lessOf(s, randomPrefixes()); }
void IpGenPrefixBaseLess(benchmark::State& s) {
  auto const prefixes = randomPrefixes();
  std::vector<Orvan::IpGenPrefixBase> v(prefixes.begin(), prefixes.end());
  lessOf(s, v);
}
void IpGenPrefixEqual(benchmark::State& s) { equalOf(s, randomPrefixes()); }
void IpGenAddrWithMaskLess(benchmark::State& s) { lessOf(s, randomMasked()); }
void BaselineMemcmp24(benchmark::State& s) { baselineMemcmp(s, randomPrefixes()); }

// Set membership through the framework's hash map: one hash and one bucket's equality tests.
void IpGenPrefixSetLookup(benchmark::State& s) {
  auto prefixes = randomPrefixes();
  Kel::Ptr<Orvan::IpGenPrefixSet> set = new Orvan::IpGenPrefixSet();
  for (size_t i = 0; i < kValues; i += 2) set->prefixIs(prefixes[i], true);
  measure(s, [&](size_t i) { benchmark::DoNotOptimize(set->prefix(prefixes[i % kValues])); });
}

BENCHMARK(IpGenAddrHash);
BENCHMARK(BaselineIp6AddrHash);
BENCHMARK(BaselineStdHashBytes20);
BENCHMARK(IpGenAddrLess);
BENCHMARK(IpGenAddrEqual);
BENCHMARK(BaselineMemcmp20);
BENCHMARK(IpGenPrefixHash);
BENCHMARK(BaselineStdHashBytes24);
BENCHMARK(IpGenPrefixLess);
BENCHMARK(IpGenPrefixBaseLess);
BENCHMARK(IpGenPrefixEqual);
BENCHMARK(IpGenAddrWithMaskLess);
BENCHMARK(BaselineMemcmp24);
BENCHMARK(IpGenPrefixSetLookup);

}  // namespace

BENCHMARK_MAIN();
