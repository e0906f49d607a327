// The Internet checksum against the textbook RFC 1071 loop, and CRC-32 against zlib, over
// the same bytes in the same program. On a shared machine read the medians of
//   ValuesChecksumBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                       --benchmark_report_aggregates_only=true
#include <Orvan/Checksum.h>
#include <Orvan/Crc32.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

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

void BM_IpChecksumCalc(benchmark::State& state) {
  U8 const* p = bytes().data() + 1;  // header overlays sit at any offset
  auto const len = U16(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(Orvan::ipChecksumCalc(p, len, 0));
  }
  state.SetBytesProcessed(S64(state.iterations()) * len);
}

void BM_TextbookChecksum(benchmark::State& state) {
  U8 const* p = bytes().data() + 1;
  auto const len = size_t(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(textbookChecksum(p, len, 0));
  }
  state.SetBytesProcessed(S64(state.iterations()) * S64(len));
}

void BM_Crc32(benchmark::State& state) {
  U8 const* p = bytes().data();
  auto const len = U32(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(Orvan::Crc32::crc(p, len));
  }
  state.SetBytesProcessed(S64(state.iterations()) * len);
}

void BM_ZlibCrc32(benchmark::State& state) {
  U8 const* p = bytes().data();
  auto const len = uInt(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(crc32(0, p, len));
  }
  state.SetBytesProcessed(S64(state.iterations()) * len);
}

}  // namespace

BENCHMARK(BM_IpChecksumCalc)->Arg(20)->Arg(40)->Arg(1500)->Arg(9000);
BENCHMARK(BM_TextbookChecksum)->Arg(20)->Arg(40)->Arg(1500)->Arg(9000);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1500)->Arg(65536);

BENCHMARK_MAIN();
