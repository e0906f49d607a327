#pragma once
// The pairing every module benchmark uses: the bare system calls and our module doing the
// same work in turn within every iteration, because a shared machine's load drifts more
// between two benchmarks than the difference measured. Include it in one source file of a
// program only (it brings the allocation counter).
#include "AllocationCount.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace BenchPaired {

template <class Body>
double secondsOf(Body&& body) {
  auto const start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the bare side and ours in alternating order each iteration, each returning the
// seconds of its timed part, and reports our rate over the bare one's (`ratio`) and the heap
// allocations per item on our side (`allocs/op`).
inline void paired(benchmark::State& state, double itemsPerSide, std::function<double()> const& bare,
                   std::function<double()> const& ours) {
  double bareTime = 0;
  double ourTime = 0;
  U64 ourAllocations = 0;
  bool bareFirst = false;
  for (auto _ : state) {
    bareFirst = !bareFirst;
    if (bareFirst) bareTime += bare();
    U64 const before = BenchAllocation::made();
    double const t = ours();
    ourAllocations += BenchAllocation::made() - before;
    ourTime += t;
    if (!bareFirst) bareTime += bare();
    state.SetIterationTime(t);
  }
  state.counters["ratio"] = ourTime > 0 ? bareTime / ourTime : 0;
  state.counters["allocs/op"] = double(ourAllocations) / (double(state.iterations()) * itemsPerSide);
  state.SetItemsProcessed(S64(double(state.iterations()) * itemsPerSide));
}

// The same pairing for benchmarks that time with UseManualTime(): each side runs `block`
// times a turn, each iteration's time is the sum of both; the seconds each side took come
// back for the ratio counter.
struct Seconds {
  double baseline = 0;
  double ours = 0;
};

template <class Baseline, class Ours>
Seconds run(benchmark::State& state, Baseline&& baseline, Ours&& ours, int block = 1) {
  auto timed = [block](auto& body) {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Seconds total;
  bool baselineFirst = false;
  for (auto _ : state) {
    baselineFirst = !baselineFirst;
    double b = baselineFirst ? timed(baseline) : 0;
    double const o = timed(ours);
    if (!baselineFirst) b = timed(baseline);
    total.baseline += b;
    total.ours += o;
    state.SetIterationTime(b + o);
  }
  return total;
}

}  // namespace BenchPaired
