#pragma once
// A comparison run in turn within every iteration, the order alternating, so that the
// drifting load of a shared machine weighs on both sides alike: each side runs `block` times
// a turn, each iteration's manual time is the sum of both. Register the benchmark with
// UseManualTime(); the seconds each side took, summed, come back for the ratio counter.
#include <benchmark/benchmark.h>

#include <chrono>

namespace BenchPaired {

struct Seconds {
  double baseline = 0;
  double ours = 0;
};

// The same for sides that time themselves: each returns the seconds that count, leaving out its
// own preparation (filling a socket, say).
template <class Baseline, class Ours>
Seconds runSelfTimed(benchmark::State& state, Baseline&& baseline, Ours&& ours) {
  Seconds total;
  bool baselineFirst = false;
  for (auto _ : state) {
    baselineFirst = !baselineFirst;
    double b = baselineFirst ? baseline() : 0;
    double const o = ours();
    if (!baselineFirst) b = baseline();
    total.baseline += b;
    total.ours += o;
    state.SetIterationTime(b + o);
  }
  return total;
}

template <class Baseline, class Ours>
Seconds run(benchmark::State& state, Baseline&& baseline, Ours&& ours, int block = 1) {
  auto timed = [block](auto& body) {
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  return runSelfTimed(state, [&] { return timed(baseline); }, [&] { return timed(ours); });
}

}  // namespace BenchPaired
