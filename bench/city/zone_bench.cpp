// One tick's zone phase on the large generated city with 2 000 NPC cars and 4 000 walkers,
// cut into 8 strips: every zone stepped on the pool, the hand-over and the world view. The
// same scene runs on pools of 1, 2, 4 and 8 threads, each for the same ticks, so every run
// must end in the same world. Counters:
//   speedup          the 1-thread run's time per tick over this run's (same process)
//   same_hash        1 when the world view after the last tick equals the 1-thread run's
//   allocs_per_tick  operator new calls of one warm tick: hand-overs and the odd death take a
//                    few, nothing is taken per entity
//   busiest_share    the part of all entities that the most loaded strip holds (strips are
//                    equal in width, not in load, so this bounds the speed-up)
//   view_us          the hand-over and world view of the tick
//   slowest_us       the longest zone step of a tick, on average: the floor of the phase
//   late_us          how long after the phase began the last zone step started, on average
// Each run also prints the end world's hash on stderr, to compare two builds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "city/zone_scene.h"
#include "support/alloc_count.h"

namespace {

constexpr int cars = 2000;
constexpr int walkers = 4000;
constexpr int strips = 8;
constexpr int warmTicks = 300;      // long enough for every grid and list to reach its size
constexpr int measuredTicks = 600;  // the same for every pool, so the runs end in one world

const zonetest::Rules& rules() {
  static const zonetest::Rules r = zonetest::cityRules("bench-zone", true);
  return r;
}

double oneThreadSeconds = 0;  // per tick, from the 1-thread run
std::uint64_t oneThreadHash = 0;

void ZonePhase(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  zonetest::Phase ph(rules(), strips, threads);
  zonetest::Crowd crowd(ph, 7);
  crowd.addCars(cars, 0, 6);
  crowd.addWalkers(walkers, 0);
  for (int t = 0; t < warmTicks; ++t) ph.run();
  std::uint64_t allocs = 0, ticks = 0;
  double seconds = 0, viewSeconds = 0;
  std::vector<double> zoneSeconds(strips), tickZone(strips), tickStart(strips);
  double slowest = 0, late = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::uint64_t before = benchalloc::calls();
    const auto t0 = clock::now();
    const city::stepEnv env = ph.rules.env(ph.tick);
    ph.pool.run(ph.zones.size(), [&](std::size_t i) {
      const auto z0 = clock::now();
      ph.zones[i].step(env);
      const auto z1 = clock::now();
      zoneSeconds[i] += std::chrono::duration<double>(z1 - z0).count();
      tickZone[i] = std::chrono::duration<double>(z1 - z0).count();
      tickStart[i] = std::chrono::duration<double>(z0 - t0).count();
    });
    slowest += *std::max_element(tickZone.begin(), tickZone.end());
    late += *std::max_element(tickStart.begin(), tickStart.end());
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
  const std::uint64_t hash = zonetest::hashTick(ph);
  if (threads == 1) oneThreadSeconds = perTick, oneThreadHash = hash;
  // The end world in full, to compare builds: a change to the step that is meant to leave
  // the world alone must leave this line alone.
  std::fprintf(stderr, "bench_zone: %zu threads, end hash %016llx\n", threads, static_cast<unsigned long long>(hash));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["speedup"] = oneThreadSeconds > 0 ? oneThreadSeconds / perTick : 0;
  state.counters["same_hash"] = hash == oneThreadHash ? 1 : 0;
  state.counters["view_us"] = 1e6 * viewSeconds / static_cast<double>(ticks);
  state.counters["slowest_us"] = 1e6 * slowest / static_cast<double>(ticks);
  state.counters["late_us"] = 1e6 * late / static_cast<double>(ticks);
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(ticks);
  double most = 0, all = 0;
  for (const city::Zone& z : ph.zones) {
    const double load = static_cast<double>(z.cars.size() + z.walkers.size() + z.persons.size());
    most = std::max(most, load);
    all += load;
  }
  state.counters["busiest_share"] = all > 0 ? most / all : 0;
  double stepAll = 0;
  for (double z : zoneSeconds) stepAll += z;
  state.counters["busiest_work"] = *std::max_element(zoneSeconds.begin(), zoneSeconds.end()) / stepAll;
  state.counters["step_us"] = 1e6 * stepAll / static_cast<double>(ticks);
  state.counters["cars"] = static_cast<double>(ph.w.cars.size());
  state.counters["walkers"] = static_cast<double>(ph.w.people.size());
}

BENCHMARK(ZonePhase)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(measuredTicks)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
