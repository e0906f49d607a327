// Flikker records against formatting the same text:
// - a record with three typed arguments, one a namespace name, into a ring open in memory
//   must take at most half the time of snprintf of the same text into a stack buffer, and
//   allocate nothing once the ring is full (counter `allocs` per record);
// - while no file is open a call site costs about one load, next to an empty loop.
// The paired benchmark runs both sides in turn within every iteration, so that the drifting
// load of a shared machine weighs on both alike: its `ratio` counter is the figure to read.
#include "AllocationCount.h"

#include <Flikker/Flikker.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

Kel::String8 const ns = "tenant-0042-blue";

inline void viaSnprintf(bool requestDump, bool synchronous) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "doInitializeNetlinkSocket requestDump= %d synchronous= %d netns= %s",
                        requestDump, synchronous, ns.c_str());
  benchmark::DoNotOptimize(buf);
  benchmark::DoNotOptimize(n);
}

inline void viaFlikker(bool requestDump, bool synchronous) {
  FLIKKER(3, "doInitializeNetlinkSocket requestDump= %b synchronous= %b netns= %s", requestDump, synchronous, ns);
}

// Open in memory and full, so that every record overwrites the oldest.
void openFullRing() {
  Flikker::ringsDelAll();
  Flikker::openIs("");
  for (U32 i = 0; i <= Flikker::ringRecords; ++i) viaFlikker(i & 1, false);
}

void BM_SnprintfStackBuffer(benchmark::State& state) {
  bool flip = false;
  for (auto _ : state) {
    viaSnprintf(flip, true);
    flip = !flip;
  }
}
BENCHMARK(BM_SnprintfStackBuffer);

void BM_FlikkerOpenRing(benchmark::State& state) {
  openFullRing();
  U64 const before = BenchAllocation::made();
  bool flip = false;
  for (auto _ : state) {
    viaFlikker(flip, true);
    flip = !flip;
  }
  state.counters["allocs"] = double(BenchAllocation::made() - before) / double(state.iterations());
  Flikker::close();
}
BENCHMARK(BM_FlikkerOpenRing);

void BM_FlikkerPairedRatio(benchmark::State& state) {
  constexpr int block = 1000;
  openFullRing();
  double printfTime = 0;
  double flikkerTime = 0;
  auto timed = [](auto&& body) {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) body(i & 1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    double const p = timed([](bool b) { viaSnprintf(b, true); });
    double const f = timed([](bool b) { viaFlikker(b, true); });
    printfTime += p;
    flikkerTime += f;
    state.SetIterationTime(p + f);
  }
  state.counters["ratio"] = flikkerTime > 0 ? printfTime / flikkerTime : 0;  // goal: 2 or more
  Flikker::close();
}
BENCHMARK(BM_FlikkerPairedRatio)->UseManualTime();

void BM_EmptyLoop(benchmark::State& state) {
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(flip);
    flip = !flip;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_FlikkerClosed(benchmark::State& state) {
  Flikker::close();
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(flip);
    viaFlikker(flip, true);
    flip = !flip;
  }
}
BENCHMARK(BM_FlikkerClosed);

// A block timer into an open ring: two clock readings beside the record.
void BM_FlikkerBlockOpenRing(benchmark::State& state) {
  openFullRing();
  for (auto _ : state) {
    FLIKKER_BLOCK(4, "handleIpNeighborMessage");
  }
  Flikker::close();
}
BENCHMARK(BM_FlikkerBlockOpenRing);

}  // namespace

BENCHMARK_MAIN();
