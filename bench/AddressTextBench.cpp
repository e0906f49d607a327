// Address text forms beside libc's inet_ntop / inet_pton / ether_ntoa_r / ether_aton_r on the
// same addresses, each pair timed in turn within every iteration (`ratio` above 1: ours is
// faster), so a loaded machine's drift does not fall between the two.
#include <Orvan/EthAddr.h>
#include <Orvan/Ip6Addr.h>
#include <Orvan/IpAddr.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/ether.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Paired.h"

namespace {

constexpr size_t kAddrs = 1024;

std::vector<U32> randomWords() {
  std::mt19937 rng(7);
  std::vector<U32> v(kAddrs);
  for (auto& w : v) w = rng();
  return v;
}

std::vector<Orvan::EthAddr> randomMacs() {
  std::vector<Orvan::EthAddr> v;
  for (U32 w : randomWords()) v.emplace_back(U16(w), U16(w >> 16), U16(w * 2654435761u));
  return v;
}

// Addresses as they come: random groups, about a third of them zero, so that most texts
// have a "::" somewhere.
std::vector<Orvan::Ip6Addr> randomIp6() {
  std::mt19937 rng(11);
  std::vector<Orvan::Ip6Addr> v(kAddrs);
  for (auto& a : v) {
    for (U32 g = 0; g < 8; ++g) a.u16Is(g, rng() % 3 == 0 ? 0 : U16(rng()));
  }
  return v;
}

template <class T>
std::vector<Kel::String8> textsOf(std::vector<T> const& values) {
  std::vector<Kel::String8> texts;
  for (auto const& v : values) texts.push_back(v.stringValue());
  return texts;
}

std::vector<Orvan::IpAddr> randomIp4() {
  std::vector<Orvan::IpAddr> v;
  for (U32 w : randomWords()) v.emplace_back(w);
  return v;
}

// One side's pass over every address, timed.
template <class Body>
double overAll(Body&& body) {
  return BenchPaired::secondsOf([&] {
    for (size_t i = 0; i < kAddrs; ++i) body(i);
  });
}

template <class Ours, class Bare>
void pair(benchmark::State& state, Ours&& ours, Bare&& bare) {
  BenchPaired::paired(state, double(kAddrs), [&] { return overAll(bare); }, [&] { return overAll(ours); });
}

void IpAddrPrintVsInetNtop(benchmark::State& state) {
  auto addrs = randomIp4();
  char buf[INET_ADDRSTRLEN];
  pair(
      state,
      [&](size_t i) {
        benchmark::DoNotOptimize(addrs[i].textIs(buf));
        benchmark::ClobberMemory();
      },
      [&](size_t i) {
        in_addr a{addrs[i].valueNbo()};
        benchmark::DoNotOptimize(inet_ntop(AF_INET, &a, buf, sizeof buf));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(IpAddrPrintVsInetNtop)->UseManualTime();

// The text as a String8 on both sides: the allocation-free form of a short string.
void IpAddrStringVsInetNtop(benchmark::State& state) {
  auto addrs = randomIp4();
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(addrs[i].stringValue()); },
      [&](size_t i) {
        char buf[INET_ADDRSTRLEN];
        in_addr a{addrs[i].valueNbo()};
        benchmark::DoNotOptimize(Kel::String8(inet_ntop(AF_INET, &a, buf, sizeof buf)));
      });
}
BENCHMARK(IpAddrStringVsInetNtop)->UseManualTime();

// Our whole-text parser beside inet_pton over the same texts.
template <class Addr, class InAddr>
void parseVsInetPton(benchmark::State& state, std::vector<Addr> const& addrs, int family) {
  auto texts = textsOf(addrs);
  Addr a;
  InAddr b{};
  pair(
      state,
      [&](size_t i) {
        a.stringValueIs(texts[i]);
        benchmark::DoNotOptimize(a);
      },
      [&](size_t i) {
        benchmark::DoNotOptimize(inet_pton(family, texts[i].c_str(), &b));
        benchmark::DoNotOptimize(b);
      });
}

void IpAddrParseVsInetPton(benchmark::State& state) {
  parseVsInetPton<Orvan::IpAddr, in_addr>(state, randomIp4(), AF_INET);
}
BENCHMARK(IpAddrParseVsInetPton)->UseManualTime();

void EthAddrPrintVsEtherNtoa(benchmark::State& state) {
  auto macs = randomMacs();
  char buf[32];
  pair(
      state,
      [&](size_t i) {
        benchmark::DoNotOptimize(macs[i].textIs(buf));
        benchmark::ClobberMemory();
      },
      [&](size_t i) {
        ether_addr e;
        macs[i].copyToBuffer(e.ether_addr_octet);
        benchmark::DoNotOptimize(ether_ntoa_r(&e, buf));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(EthAddrPrintVsEtherNtoa)->UseManualTime();

void EthAddrParseVsEtherAton(benchmark::State& state) {
  auto texts = textsOf(randomMacs());
  Orvan::EthAddr a;
  ether_addr e;
  pair(
      state,
      [&](size_t i) {
        a.stringValueIs(texts[i]);
        benchmark::DoNotOptimize(a);
      },
      [&](size_t i) {
        benchmark::DoNotOptimize(ether_aton_r(texts[i].c_str(), &e));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(EthAddrParseVsEtherAton)->UseManualTime();

void Ip6AddrPrintVsInetNtop(benchmark::State& state) {
  auto addrs = randomIp6();
  char buf[INET6_ADDRSTRLEN];
  pair(
      state,
      [&](size_t i) {
        benchmark::DoNotOptimize(addrs[i].textIs(buf));
        benchmark::ClobberMemory();
      },
      [&](size_t i) {
        benchmark::DoNotOptimize(inet_ntop(AF_INET6, &addrs[i], buf, sizeof buf));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(Ip6AddrPrintVsInetNtop)->UseManualTime();

void Ip6AddrStringVsInetNtop(benchmark::State& state) {
  auto addrs = randomIp6();
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(addrs[i].stringValue()); },
      [&](size_t i) {
        char buf[INET6_ADDRSTRLEN];
        benchmark::DoNotOptimize(Kel::String8(inet_ntop(AF_INET6, &addrs[i], buf, sizeof buf)));
      });
}
BENCHMARK(Ip6AddrStringVsInetNtop)->UseManualTime();

void Ip6AddrParseVsInetPton(benchmark::State& state) {
  parseVsInetPton<Orvan::Ip6Addr, in6_addr>(state, randomIp6(), AF_INET6);
}
BENCHMARK(Ip6AddrParseVsInetPton)->UseManualTime();

// Comparison beside the raw 16-byte memcmp, the one meaningful baseline.
void Ip6AddrLessVsMemcmp(benchmark::State& state) {
  auto addrs = randomIp6();
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(addrs[i] < addrs[(i + 1) % kAddrs]); },
      [&](size_t i) { benchmark::DoNotOptimize(std::memcmp(&addrs[i], &addrs[(i + 1) % kAddrs], 16) < 0); });
}
BENCHMARK(Ip6AddrLessVsMemcmp)->UseManualTime();

void Ip6AddrEqualVsMemcmp(benchmark::State& state) {
  auto addrs = randomIp6();
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(addrs[i] == addrs[(i + 1) % kAddrs]); },
      [&](size_t i) { benchmark::DoNotOptimize(std::memcmp(&addrs[i], &addrs[(i + 1) % kAddrs], 16) == 0); });
}
BENCHMARK(Ip6AddrEqualVsMemcmp)->UseManualTime();

// The hash has no baseline of its own: it is measured beside the equality it serves.
void Ip6AddrHashVsEqual(benchmark::State& state) {
  auto addrs = randomIp6();
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(addrs[i].hash()); },
      [&](size_t i) { benchmark::DoNotOptimize(addrs[i] == addrs[(i + 1) % kAddrs]); });
}
BENCHMARK(Ip6AddrHashVsEqual)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
