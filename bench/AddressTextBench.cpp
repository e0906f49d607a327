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

// Our text into a caller's buffer beside libc's, which writes the same text into the same buffer.
template <size_t Size, class Values, class Libc>
void printVs(benchmark::State& state, Values const& values, Libc&& libc) {
  char buf[Size];
  pair(
      state,
      [&](size_t i) {
        benchmark::DoNotOptimize(values[i].textIs(buf));
        benchmark::ClobberMemory();
      },
      [&](size_t i) {
        benchmark::DoNotOptimize(libc(values[i], buf));
        benchmark::ClobberMemory();
      });
}

// The text as a String8 on both sides: the allocation-free form of a short string.
template <size_t Size, class Values, class Libc>
void stringVs(benchmark::State& state, Values const& values, Libc&& libc) {
  pair(
      state, [&](size_t i) { benchmark::DoNotOptimize(values[i].stringValue()); },
      [&](size_t i) {
        char buf[Size];
        benchmark::DoNotOptimize(Kel::String8(libc(values[i], buf)));
      });
}

// Our whole-text parser beside libc's over the same texts.
template <class Value, class Libc>
void parseVs(benchmark::State& state, std::vector<Value> const& values, Libc&& libc) {
  auto texts = textsOf(values);
  Value a;
  pair(
      state,
      [&](size_t i) {
        a.stringValueIs(texts[i]);
        benchmark::DoNotOptimize(a);
      },
      [&](size_t i) {
        benchmark::DoNotOptimize(libc(texts[i].c_str()));
        benchmark::ClobberMemory();
      });
}

char const* ntop4(Orvan::IpAddr const& addr, char* buf) {
  in_addr a{addr.valueNbo()};
  return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

char const* ntop6(Orvan::Ip6Addr const& addr, char* buf) { return inet_ntop(AF_INET6, &addr, buf, INET6_ADDRSTRLEN); }

char const* ntoaMac(Orvan::EthAddr const& mac, char* buf) {
  ether_addr e;
  mac.copyToBuffer(e.ether_addr_octet);
  return ether_ntoa_r(&e, buf);
}

void IpAddrPrintVsInetNtop(benchmark::State& state) { printVs<INET_ADDRSTRLEN>(state, randomIp4(), ntop4); }
BENCHMARK(IpAddrPrintVsInetNtop)->UseManualTime();

void IpAddrStringVsInetNtop(benchmark::State& state) { stringVs<INET_ADDRSTRLEN>(state, randomIp4(), ntop4); }
BENCHMARK(IpAddrStringVsInetNtop)->UseManualTime();

void IpAddrParseVsInetPton(benchmark::State& state) {
  in_addr b{};
  parseVs(state, randomIp4(), [&](char const* text) { return inet_pton(AF_INET, text, &b); });
}
BENCHMARK(IpAddrParseVsInetPton)->UseManualTime();

void EthAddrPrintVsEtherNtoa(benchmark::State& state) { printVs<32>(state, randomMacs(), ntoaMac); }
BENCHMARK(EthAddrPrintVsEtherNtoa)->UseManualTime();

void EthAddrParseVsEtherAton(benchmark::State& state) {
  ether_addr e;
  parseVs(state, randomMacs(), [&](char const* text) { return ether_aton_r(text, &e); });
}
BENCHMARK(EthAddrParseVsEtherAton)->UseManualTime();

void Ip6AddrPrintVsInetNtop(benchmark::State& state) { printVs<INET6_ADDRSTRLEN>(state, randomIp6(), ntop6); }
BENCHMARK(Ip6AddrPrintVsInetNtop)->UseManualTime();

void Ip6AddrStringVsInetNtop(benchmark::State& state) { stringVs<INET6_ADDRSTRLEN>(state, randomIp6(), ntop6); }
BENCHMARK(Ip6AddrStringVsInetNtop)->UseManualTime();

void Ip6AddrParseVsInetPton(benchmark::State& state) {
  in6_addr b{};
  parseVs(state, randomIp6(), [&](char const* text) { return inet_pton(AF_INET6, text, &b); });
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
