// Packets against the C library: making and releasing a packet must cost no more than a
// malloc and free of its buffer's size.
#include <Orvan/Pkt.h>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_MallocFree1536(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(1536);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree1536);

void BM_NewPktRelease(benchmark::State& state) {
  for (auto _ : state) {
    Orvan::Pkt::Ptr p = Orvan::globalPktManager()->newPkt();
    benchmark::DoNotOptimize(p.ptr());
  }
}
BENCHMARK(BM_NewPktRelease);

}  // namespace

BENCHMARK_MAIN();
