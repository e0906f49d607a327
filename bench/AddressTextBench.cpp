// Address text forms beside libc's inet_ntop / inet_pton on the same addresses.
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

namespace {

constexpr size_t kAddrs = 1024;

std::vector<U32> randomWords() {
  std::mt19937 rng(7);
  std::vector<U32> v(kAddrs);
  for (auto& w : v) w = rng();
  return v;
}

std::vector<Kel::String8> ip4Texts() {
  std::vector<Kel::String8> texts;
  for (U32 w : randomWords()) texts.push_back(Orvan::IpAddr(w).stringValue());
  return texts;
}

void IpAddrPrint(benchmark::State& state) {
  auto words = randomWords();
  size_t i = 0;
  for (auto _ : state) {
    Kel::String8 s = Orvan::IpAddr(words[i++ % kAddrs]).stringValue();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IpAddrPrint);

void IpAddrPrintToBuffer(benchmark::State& state) {
  auto words = randomWords();
  char buf[Orvan::IpAddr::textBytesMax];
  size_t i = 0;
  for (auto _ : state) {
    char* end = Orvan::IpAddr(words[i++ % kAddrs]).textIs(buf);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IpAddrPrintToBuffer);

void BaselineInetNtop4(benchmark::State& state) {
  auto words = randomWords();
  char buf[INET_ADDRSTRLEN];
  size_t i = 0;
  for (auto _ : state) {
    in_addr a{Orvan::IpAddr(words[i++ % kAddrs]).valueNbo()};
    benchmark::DoNotOptimize(inet_ntop(AF_INET, &a, buf, sizeof buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineInetNtop4);

void IpAddrParse(benchmark::State& state) {
  auto texts = ip4Texts();
  size_t i = 0;
  Orvan::IpAddr a;
  for (auto _ : state) {
    a.stringValueIs(texts[i++ % kAddrs]);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IpAddrParse);

void BaselineInetPton4(benchmark::State& state) {
  auto texts = ip4Texts();
  size_t i = 0;
  in_addr a{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET, texts[i++ % kAddrs].c_str(), &a));
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineInetPton4);

std::vector<Orvan::EthAddr> randomMacs() {
  std::vector<Orvan::EthAddr> v;
  for (U32 w : randomWords()) v.emplace_back(U16(w), U16(w >> 16), U16(w * 2654435761u));
  return v;
}

void EthAddrPrint(benchmark::State& state) {
  auto macs = randomMacs();
  size_t i = 0;
  for (auto _ : state) {
    Kel::String8 s = macs[i++ % kAddrs].stringValue();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EthAddrPrint);

void BaselineEtherNtoa(benchmark::State& state) {
  auto macs = randomMacs();
  char buf[32];
  size_t i = 0;
  for (auto _ : state) {
    ether_addr e;
    macs[i++ % kAddrs].copyToBuffer(e.ether_addr_octet);
    benchmark::DoNotOptimize(ether_ntoa_r(&e, buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineEtherNtoa);

void EthAddrParse(benchmark::State& state) {
  std::vector<Kel::String8> texts;
  for (auto const& m : randomMacs()) texts.push_back(m.stringValue());
  size_t i = 0;
  Orvan::EthAddr a;
  for (auto _ : state) {
    a.stringValueIs(texts[i++ % kAddrs]);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EthAddrParse);

void BaselineEtherAton(benchmark::State& state) {
  std::vector<Kel::String8> texts;
  for (auto const& m : randomMacs()) texts.push_back(m.stringValue());
  size_t i = 0;
  ether_addr e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ether_aton_r(texts[i++ % kAddrs].c_str(), &e));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineEtherAton);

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

void Ip6AddrPrint(benchmark::State& state) {
  auto addrs = randomIp6();
  size_t i = 0;
  for (auto _ : state) {
    Kel::String8 s = addrs[i++ % kAddrs].stringValue();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrPrint);

void Ip6AddrPrintToBuffer(benchmark::State& state) {
  auto addrs = randomIp6();
  char buf[Orvan::Ip6Addr::textBytesMax];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(addrs[i++ % kAddrs].textIs(buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrPrintToBuffer);

void BaselineInetNtop6(benchmark::State& state) {
  auto addrs = randomIp6();
  char buf[INET6_ADDRSTRLEN];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_ntop(AF_INET6, &addrs[i++ % kAddrs], buf, sizeof buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineInetNtop6);

std::vector<Kel::String8> ip6Texts() {
  std::vector<Kel::String8> texts;
  for (auto const& a : randomIp6()) texts.push_back(a.stringValue());
  return texts;
}

void Ip6AddrParse(benchmark::State& state) {
  auto texts = ip6Texts();
  size_t i = 0;
  Orvan::Ip6Addr a;
  for (auto _ : state) {
    a.stringValueIs(texts[i++ % kAddrs]);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrParse);

void BaselineInetPton6(benchmark::State& state) {
  auto texts = ip6Texts();
  size_t i = 0;
  in6_addr a{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET6, texts[i++ % kAddrs].c_str(), &a));
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineInetPton6);

// Hashing and comparison, measured (no baseline is meaningful beyond the raw 16-byte
// memcmp shown beside the ordering).
void Ip6AddrHash(benchmark::State& state) {
  auto addrs = randomIp6();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(addrs[i++ % kAddrs].hash());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrHash);

void Ip6AddrLess(benchmark::State& state) {
  auto addrs = randomIp6();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(addrs[i % kAddrs] < addrs[(i + 1) % kAddrs]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrLess);

void BaselineMemcmp16(benchmark::State& state) {
  auto addrs = randomIp6();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(&addrs[i % kAddrs], &addrs[(i + 1) % kAddrs], 16) < 0);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineMemcmp16);

void Ip6AddrEqual(benchmark::State& state) {
  auto addrs = randomIp6();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(addrs[i % kAddrs] == addrs[(i + 1) % kAddrs]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Ip6AddrEqual);

}  // namespace

BENCHMARK_MAIN();
