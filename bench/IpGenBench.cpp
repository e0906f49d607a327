// Hashing and comparison of the family-tagged address and prefix types, each paired with the
// cost floor of the same work on raw bytes (both sides in turn within every iteration;
// `ratio` is our rate over the floor's), with a count of heap allocations per operation
// (which must read 0: only text forms may allocate).
#include "Paired.h"

#include <Orvan/IpGenAddr.h>
#include <Orvan/IpGenPrefix.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string_view>
#include <unordered_set>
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

// Our operation and the floor's over every value, in turn.
template <class Ours, class Floor>
void pair(benchmark::State& state, Ours&& ours, Floor&& floor) {
  auto side = [](auto& op) {
    return BenchPaired::secondsOf([&] {
      for (size_t i = 0; i < kValues; ++i) op(i);
    });
  };
  BenchPaired::paired(state, double(kValues), [&] { return side(floor); }, [&] { return side(ours); });
}

template <class T>
auto hashOf(std::vector<T> const& values) {
  return [&values](size_t i) { benchmark::DoNotOptimize(values[i].hash()); };
}

template <class T>
auto lessOf(std::vector<T> const& values) {
  return [&values](size_t i) { benchmark::DoNotOptimize(values[i] < values[(i + 1) % kValues]); };
}

template <class T>
auto equalOf(std::vector<T> const& values) {
  return [&values](size_t i) { benchmark::DoNotOptimize(values[i] == values[(i + 1) % kValues]); };
}

// The floors: the same bytes hashed by the standard library, compared by memcmp.
template <class T>
auto stdHashOfBytes(std::vector<T> const& values) {
  return [&values](size_t i) {
    std::string_view bytes(reinterpret_cast<char const*>(&values[i]), sizeof(T));
    benchmark::DoNotOptimize(std::hash<std::string_view>()(bytes));
  };
}

template <class T>
auto memcmpLess(std::vector<T> const& values) {
  return [&values](size_t i) {
    benchmark::DoNotOptimize(std::memcmp(&values[i], &values[(i + 1) % kValues], sizeof(T)) < 0);
  };
}

template <class T>
auto memcmpEqual(std::vector<T> const& values) {
  return [&values](size_t i) {
    benchmark::DoNotOptimize(std::memcmp(&values[i], &values[(i + 1) % kValues], sizeof(T)) == 0);
  };
}

std::vector<Orvan::IpGenAddr> const& addrs() {
  static std::vector<Orvan::IpGenAddr> const v = randomAddrs();
  return v;
}
std::vector<Orvan::IpGenPrefix> const& prefixes() {
  static std::vector<Orvan::IpGenPrefix> const v = randomPrefixes();
  return v;
}

void IpGenAddrHashVsStdHash(benchmark::State& s) { pair(s, hashOf(addrs()), stdHashOfBytes(addrs())); }
// The same addresses as plain IPv6 addresses: what the family tag adds to the hash.
void IpGenAddrHashVsIp6AddrHash(benchmark::State& s) {
  static std::vector<Orvan::Ip6Addr> const v6 = [] {
    std::vector<Orvan::Ip6Addr> v;
    for (Orvan::IpGenAddr const& a : addrs())
      v.push_back(a.af() == Orvan::AddressFamily::ipv4 ? Orvan::Ip6Addr(a.v4Addr().value(), 0, 0, 0) : a.v6Addr());
    return v;
  }();
  pair(s, hashOf(addrs()), hashOf(v6));
}
void IpGenAddrLessVsMemcmp(benchmark::State& s) { pair(s, lessOf(addrs()), memcmpLess(addrs())); }
void IpGenAddrEqualVsMemcmp(benchmark::State& s) { pair(s, equalOf(addrs()), memcmpEqual(addrs())); }

void IpGenPrefixHashVsStdHash(benchmark::State& s) { pair(s, hashOf(prefixes()), stdHashOfBytes(prefixes())); }
void IpGenPrefixLessVsMemcmp(benchmark::State& s) { pair(s, lessOf(prefixes()), memcmpLess(prefixes())); }
void IpGenPrefixBaseLessVsMemcmp(benchmark::State& s) {
  static std::vector<Orvan::IpGenPrefixBase> const v(prefixes().begin(), prefixes().end());
  pair(s, lessOf(v), memcmpLess(v));
}
void IpGenPrefixEqualVsMemcmp(benchmark::State& s) { pair(s, equalOf(prefixes()), memcmpEqual(prefixes())); }
void IpGenAddrWithMaskLessVsMemcmp(benchmark::State& s) {
  static std::vector<Orvan::IpGenAddrWithMask> const v = randomMasked();
  pair(s, lessOf(v), memcmpLess(v));
}

// Set membership through the framework's hash map (one hash and one bucket's equality tests)
// beside std::unordered_set with the same hash.
void IpGenPrefixSetLookupVsUnorderedSet(benchmark::State& s) {
  struct Hash {
    size_t operator()(Orvan::IpGenPrefix const& p) const noexcept { return p.hash(); }
  };
  auto const& all = prefixes();
  Kel::Ptr<Orvan::IpGenPrefixSet> set = new Orvan::IpGenPrefixSet();
  std::unordered_set<Orvan::IpGenPrefix, Hash> floor;
  for (size_t i = 0; i < kValues; i += 2) {
    set->prefixIs(all[i], true);
    floor.insert(all[i]);
  }
  pair(
      s, [&](size_t i) { benchmark::DoNotOptimize(set->prefix(all[i])); },
      [&](size_t i) { benchmark::DoNotOptimize(floor.count(all[i])); });
}

BENCHMARK(IpGenAddrHashVsStdHash)->UseManualTime();
BENCHMARK(IpGenAddrHashVsIp6AddrHash)->UseManualTime();
BENCHMARK(IpGenAddrLessVsMemcmp)->UseManualTime();
BENCHMARK(IpGenAddrEqualVsMemcmp)->UseManualTime();
BENCHMARK(IpGenPrefixHashVsStdHash)->UseManualTime();
BENCHMARK(IpGenPrefixLessVsMemcmp)->UseManualTime();
BENCHMARK(IpGenPrefixBaseLessVsMemcmp)->UseManualTime();
BENCHMARK(IpGenPrefixEqualVsMemcmp)->UseManualTime();
BENCHMARK(IpGenAddrWithMaskLessVsMemcmp)->UseManualTime();
BENCHMARK(IpGenPrefixSetLookupVsUnorderedSet)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
