#pragma once
// Our side and its baseline timed in turn within every iteration: a shared machine's load
// drifts more between two benchmarks than the difference measured. Includes the allocation
// counter, which replaces operator new: one source file of a program only.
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
// seconds of its timed part. Counters: `ratio`, our rate over the bare one's; `allocs/op`,
// heap allocations of our whole side per item.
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

}  // namespace BenchPaired
