#pragma once
// The main of a benchmark program that makes links: it enters a private network namespace
// first, with IPv6 off on new links so that nothing but the benchmark's frames cross them.
#include <KelTest/Sandbox.h>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace BenchSandbox {

// `setup`, when given, runs in the sandbox before the benchmarks; its failure ends the program.
inline int main(int argc, char** argv, char const* program, bool (*setup)() = nullptr) {
  if (!KelTest::enterNetSandbox()) {
    std::fprintf(stderr, "%s: cannot enter a private network namespace\n", program);
    return 1;
  }
  if (FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
    std::fputs("1\n", f);
    std::fclose(f);
  }
  if (setup && !setup()) {
    std::fprintf(stderr, "%s: cannot set up what the benchmarks need\n", program);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace BenchSandbox
