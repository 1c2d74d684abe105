// Benchmark helpers shared by the codec benchmarks: bytes allocated per operation (the program
// links bench_alloc), and
// the cost of a memcpy of the same size measured in the same run, so the ratio does not
// depend on the machine.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/alloc_count.h"

namespace measure {

// Nanoseconds of one memcpy of n bytes between two warm buffers.
inline double memcpyNs(std::size_t n) {
  std::vector<unsigned char> from(n, 1), to(n);
  constexpr int rounds = 200000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), n);
    benchmark::ClobberMemory();
  }
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
}

// Runs op over the benchmark's iterations after a warm-up (long enough for an Endpoint to have
// used every slot of its in-flight ring), and reports bytes allocated per
// operation and the time per operation against a memcpy of `bytes`.
template <class Op>
void run(benchmark::State& state, std::size_t bytes, Op op) {
  for (int i = 0; i < 512; ++i) op();
  const std::uint64_t before = benchalloc::bytes();
  const auto t0 = std::chrono::steady_clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    op();
    ++n;
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
  state.counters["alloc_bytes_per_op"] = static_cast<double>(benchalloc::bytes() - before) / static_cast<double>(n);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["x_memcpy"] = ns / memcpyNs(bytes);
}

}  // namespace measure
