// SolidAt per call on the generated city (every surface and upper code occurs), against a
// bare byte read of the same cells as the baseline, and the whole map Load.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "city.h"
#include "mapdata/map.h"

namespace {

const mapgen::City& small() {
  static const mapgen::City c = mapgen::Generate({});
  return c;
}

// A fixed walk of cells over the map and a little beyond it, so off-grid reads count too.
std::vector<std::pair<std::int64_t, std::int64_t>> cells(const mapdata::Map& m) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (std::int64_t k = 0; k < 4096; ++k)
    out.push_back({(k * 7919) % (m.FineWidth + 16) - 8, (k * 104729) % (m.FineHeight() + 16) - 8});
  return out;
}

void BM_SolidAt(benchmark::State& state) {
  const mapdata::Map& m = small().Map;
  auto cs = cells(m);
  double level = static_cast<double>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    auto [x, y] = cs[i++ & 4095];
    benchmark::DoNotOptimize(m.SolidAt(x, y, level));
  }
}
BENCHMARK(BM_SolidAt)->Arg(0)->Arg(1);

// Baseline: the cell's byte alone, bounds checked, nothing else.
void BM_FineByte(benchmark::State& state) {
  const mapdata::Map& m = small().Map;
  auto cs = cells(m);
  std::size_t i = 0;
  for (auto _ : state) {
    auto [x, y] = cs[i++ & 4095];
    benchmark::DoNotOptimize(m.FineAt(x, y));
  }
}
BENCHMARK(BM_FineByte);

void BM_Load(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "bench-mapdata-city").string();
  if (!mapgen::Write(small(), dir, 1)) {
    state.SkipWithError("write city");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mapdata::Load(dir));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
