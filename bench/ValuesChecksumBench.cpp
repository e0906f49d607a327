// The Internet checksum against the textbook RFC 1071 loop, and CRC-32 against zlib, over
// the same bytes, each pair timed in turn within every iteration (`ratio` above 1: ours is
// faster).
#include <Orvan/Checksum.h>
#include <Orvan/Crc32.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "Paired.h"

namespace {

std::vector<U8> const& bytes() {
  static std::vector<U8> const data = [] {
    std::vector<U8> d(65536 + 64);
    std::mt19937 rng(1071);
    for (auto& b : d) b = U8(rng());
    return d;
  }();
  return data;
}

// RFC 1071, section 4.1, over big-endian words.
__attribute__((noinline)) U16 textbookChecksum(U8 const* addr, size_t count, U32 sum) {
  while (count > 1) {
    sum += U32(addr[0]) << 8 | addr[1];
    addr += 2;
    count -= 2;
  }
  if (count > 0) sum += U32(addr[0]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return U16(~sum);
}

// Each side makes enough calls in turn to be timed well at every length (about 256 KiB).
S64 callsFor(S64 len) { return 262144 / len + 1; }

template <class Ours, class Bare>
void pair(benchmark::State& state, Ours&& ours, Bare&& bare) {
  S64 const len = state.range(0), calls = callsFor(len);
  auto side = [calls](auto& body) {
    return BenchPaired::secondsOf([&] {
      for (S64 i = 0; i < calls; ++i) body();
    });
  };
  BenchPaired::paired(state, double(calls), [&] { return side(bare); }, [&] { return side(ours); });
  state.SetBytesProcessed(S64(state.iterations()) * calls * len);
}

void BM_IpChecksumCalcVsTextbook(benchmark::State& state) {
  U8 const* p = bytes().data() + 1;  // header overlays sit at any offset
  auto const len = U16(state.range(0));
  pair(
      state,
      [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(Orvan::ipChecksumCalc(p, len, 0));
      },
      [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(textbookChecksum(p, len, 0));
      });
}

void BM_Crc32VsZlib(benchmark::State& state) {
  U8 const* p = bytes().data();
  auto const len = U32(state.range(0));
  pair(
      state,
      [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(Orvan::Crc32::crc(p, len));
      },
      [&] {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(crc32(0, p, uInt(len)));
      });
}

}  // namespace

BENCHMARK(BM_IpChecksumCalcVsTextbook)->Arg(20)->Arg(40)->Arg(1500)->Arg(9000)->UseManualTime();
BENCHMARK(BM_Crc32VsZlib)->Arg(64)->Arg(1500)->Arg(65536)->UseManualTime();

BENCHMARK_MAIN();
