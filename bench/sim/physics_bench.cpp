// Per-call cost of the physics the zone step runs for every car and body, on a street grid.
// Each benchmark also reports allocs_per_call (operator new calls per call; 0 expected) and
// the plain cell lookups of one car's bounding box serve as the baseline of the collision tests.
#include <benchmark/benchmark.h>

#include "mapdata/map.h"
#include "sim/car.h"
#include "sim/contact.h"
#include "sim/person.h"
#include "support/alloc_count.h"

namespace {

// 64 × 64 blocks: 8-block city blocks with a sidewalk ring, separated by 4-block roads.
const mapdata::Map& city() {
  static const mapdata::Map m = [] {
    mapdata::Map g = mapdata::New("bench", 64, 64, 4);
    for (std::int64_t sy = 0; sy < g.FineHeight(); ++sy) {
      for (std::int64_t sx = 0; sx < g.FineWidth; ++sx) {
        const std::int64_t bx = (sx / 4) % 12, by = (sy / 4) % 12;
        std::uint8_t code = mapdata::Road;
        if (bx < 8 && by < 8) code = (bx == 0 || bx == 7 || by == 0 || by == 7) ? mapdata::Sidewalk : mapdata::Building;
        g.Fine[static_cast<std::size_t>(sx + sy * g.FineWidth)] = code;
      }
    }
    g.Reindex();
    return g;
  }();
  return m;
}

sim::CarParams sedan() {
  sim::CarParams p;
  p.Dt = 1.0 / 30;
  p.Accel = 7;
  p.BrakeDecel = 18;
  p.Drag = 0.12;
  p.MaxSpeed = 16;
  p.ReverseMaxRatio = 0.35;
  p.GripRate = 7;
  p.TurnRate = 2.4;
  p.TurnFullSpeed = 4;
  p.Bounce = 0.3;
  p.CurbSpeedKeep = 0.85;
  p.SidewalkDrag = 0.5;
  p.Length = 2;
  p.Width = 0.95;
  p.Mass = 1.3;
  p.Durability = 100;
  p.DamageSpeed = 5;
  p.DamagePerSpeed = 4;
  return p;
}

template <class F>
void measure(benchmark::State& state, F&& call) {
  const std::uint64_t before = benchalloc::calls();
  for (auto _ : state) call();
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(benchalloc::calls() - before), benchmark::Counter::kAvgIterations);
}

// A car up a road between blocks, throttle on and a slow weave, so it meets kerbs and walls.
void BM_CarStepDriving(benchmark::State& state) {
  const auto p = sedan();
  const auto& m = city();
  sim::CarState s = sim::NewState(p, 10, 2, 1.5);
  std::uint64_t i = 0;
  measure(state, [&] {
    const double steer = ((i++ / 40) % 3) - 1.0;
    sim::Step(p, s, sim::CarInput{1, steer, false}, m);
    if (s.Durability <= 0) s.Durability = p.Durability;
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_CarStepDriving);

void BM_CarStepParked(benchmark::State& state) {
  const auto p = sedan();
  const auto& m = city();
  sim::CarState s = sim::NewState(p, 10, 2, 0);
  measure(state, [&] {
    sim::Step(p, s, sim::CarInput{0, 0, true}, m);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_CarStepParked);

void BM_Collides(benchmark::State& state) {
  const auto p = sedan();
  const auto& m = city();
  measure(state, [&] { benchmark::DoNotOptimize(sim::Collides(p, 10, 2, 0.7, 0, m)); });
}
BENCHMARK(BM_Collides);

// The baseline: SolidAt over the same bounding box with no geometry.
void BM_SolidAtBoxBaseline(benchmark::State& state) {
  const auto& m = city();
  measure(state, [&] {
    int solid = 0;
    for (std::int64_t sy = 3; sy <= 12; ++sy) {
      for (std::int64_t sx = 35; sx <= 44; ++sx) solid += m.SolidAt(sx, sy, 0) ? 1 : 0;
    }
    benchmark::DoNotOptimize(solid);
  });
}
BENCHMARK(BM_SolidAtBoxBaseline);

void BM_StepPerson(benchmark::State& state) {
  sim::PersonParams p;
  p.Dt = 1.0 / 30;
  p.Radius = 0.22;
  p.RunSpeed = 3.6;
  p.BackSpeed = 1.6;
  p.TurnRate = 4.5;
  const auto& m = city();
  sim::PersonState s{1, 1, 0.2, 0, 0, 0, 0, 0};
  std::uint64_t i = 0;
  measure(state, [&] {
    const double steer = ((i++ / 25) % 3) - 1.0;
    sim::StepPerson(p, s, 1, steer, false, m);
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_StepPerson);

void BM_Resolve(benchmark::State& state) {
  const auto p = sedan();
  const auto& m = city();
  measure(state, [&] {
    sim::CarState a = sim::NewState(p, 10, 1.8, 0), b = sim::NewState(p, 11.6, 2.1, 0.2);
    a.VX = 4;
    benchmark::DoNotOptimize(sim::Resolve(p, a, p, b, m));
  });
}
BENCHMARK(BM_Resolve);

}  // namespace

BENCHMARK_MAIN();
