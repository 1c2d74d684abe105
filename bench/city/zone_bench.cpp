// One tick's zone phase on the large generated city with 1 000 NPC cars and 2 000 walkers:
// every zone stepped on the pool, the hand-over and the world view. The city is cut into 1,
// 2, 4 and 8 strips with as many threads. Counters:
//   speedup          the 1-strip run's time per tick over this run's (same process)
//   allocs_per_tick  operator new calls of one warm tick: hand-overs and the odd death take a
//                    few, nothing is taken per entity
//   busiest_share    the part of all entities that the most loaded strip holds (strips are
//                    equal in width, not in load, so this bounds the speed-up)
//   view_us          the hand-over and world view of the tick (zone views copied on the pool)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "city/zone_scene.h"
#include "support/alloc_count.h"

namespace {

constexpr int cars = 1000;
constexpr int walkers = 2000;
constexpr int warmTicks = 300;  // long enough for every grid and list to reach its size

const zonetest::Rules& rules() {
  static const zonetest::Rules r = zonetest::cityRules("bench-zone", true);
  return r;
}

double oneZoneSeconds = 0;  // per tick, from the 1-strip run

void ZonePhase(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zonetest::Phase ph(rules(), n, static_cast<std::size_t>(n));
  zonetest::Crowd crowd(ph, 7);
  crowd.addCars(cars, 0);
  crowd.addWalkers(walkers, 0);
  for (int t = 0; t < warmTicks; ++t) ph.run();
  std::uint64_t allocs = 0, ticks = 0;
  double seconds = 0, viewSeconds = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::uint64_t before = benchalloc::calls();
    const auto t0 = clock::now();
    city::stepZones(ph.pool, ph.zones, ph.rules.env(ph.tick));
    const auto t1 = clock::now();
    city::buildWorld(ph.pool, ph.zones, ph.entZone, ph.walkers, ph.w);
    city::forgetGone(ph.zones, ph.entZone, ph.walkers, ph.ids);
    ++ph.tick;
    const auto t2 = clock::now();
    seconds += std::chrono::duration<double>(t2 - t0).count();
    viewSeconds += std::chrono::duration<double>(t2 - t1).count();
    allocs += benchalloc::calls() - before;
    ++ticks;
    benchmark::DoNotOptimize(ph.w.cars.data());
  }
  const double perTick = seconds / static_cast<double>(ticks);
  if (n == 1) oneZoneSeconds = perTick;
  state.counters["zones_threads"] = n;
  state.counters["speedup"] = oneZoneSeconds > 0 ? oneZoneSeconds / perTick : 0;
  state.counters["view_us"] = 1e6 * viewSeconds / static_cast<double>(ticks);
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(ticks);
  double most = 0, all = 0;
  for (const city::Zone& z : ph.zones) {
    const double load = static_cast<double>(z.cars.size() + z.walkers.size() + z.persons.size());
    most = std::max(most, load);
    all += load;
  }
  state.counters["busiest_share"] = all > 0 ? most / all : 0;
  state.counters["cars"] = static_cast<double>(ph.w.cars.size());
  state.counters["walkers"] = static_cast<double>(ph.w.people.size());
}

BENCHMARK(ZonePhase)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
