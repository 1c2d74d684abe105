// Road graph load of the large generated city (about a thousand junctions), against parsing
// the same two JSON files alone as the baseline; and the two spatial queries per call.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/rand.h"
#include "city.h"
#include "traffic/graph.h"

namespace {

// The first call generates and writes the city, and later calls return the same path. A failed
// write is kept as an empty string, which BM_GraphLoad tests for, and is not tried again.
const std::string& scaleDir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "bench-traffic-scale-city").string();
    mapgen::Options opt;
    opt.Scale = true;
    if (!mapgen::Write(mapgen::Generate(opt), d, 1)) return std::string();
    return d;
  }();
  return dir;
}

void BM_GraphLoad(benchmark::State& state) {
  if (scaleDir().empty()) {
    state.SkipWithError("write city");
    return;
  }
  std::size_t edges = 0;
  for (auto _ : state) {
    auto g = traffic::Load(scaleDir());
    // A load that fails counts as 0 edges, so the counter shows the result of the last iteration.
    edges = g ? g->Edges.size() : 0;
    benchmark::DoNotOptimize(g);
  }
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);

// Both files are read before the loop, so the time covers parsing from memory, without the disk
// reads.
void BM_ParseOnly(benchmark::State& state) {
  auto roads = base::readFile(scaleDir() + "/roads.json");
  auto lights = base::readFile(scaleDir() + "/traffic.json");
  if (!roads || !lights) {
    state.SkipWithError("read city");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::json::parse(*roads));
    benchmark::DoNotOptimize(base::json::parse(*lights));
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

// Loaded once, on the first call, which both query benchmarks make before their loops, so loading
// is not in their times.
const traffic::Graph& scaleGraph() {
  static const traffic::Graph g = [] {
    auto r = traffic::Load(scaleDir());
    return r ? *r : traffic::Graph{};
  }();
  return g;
}

void BM_EdgesNear(benchmark::State& state) {
  const traffic::Graph& g = scaleGraph();
  base::Pcg rng(1, 2);
  std::vector<std::int64_t> out;
  for (auto _ : state) {
    // The fixed seed repeats the same sequence of draws in each run. The time includes drawing
    // both coordinates, each below 1000.
    g.EdgesNear(rng.uniform() * 1000, rng.uniform() * 1000, static_cast<double>(state.range(0)), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EdgesNear)->Arg(10)->Arg(60);

void BM_LitArmsNear(benchmark::State& state) {
  const traffic::Graph& g = scaleGraph();
  base::Pcg rng(3, 4);
  for (auto _ : state) {
    int n = 0;
    // The callback returns false for the first eight arms and true at the ninth, when n reaches 9.
    g.LitArmsNear(rng.uniform() * 1000, rng.uniform() * 1000, 4, [&](const traffic::Arm&) { return ++n > 8; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LitArmsNear);

}  // namespace

BENCHMARK_MAIN();
