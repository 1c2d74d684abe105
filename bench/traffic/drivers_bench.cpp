// NPC drivers and walkers on the large generated city: the cost of Decide per car and of a
// walker's Step per walker, per tick, at 250 to 2000 cars with two walkers per car. The
// per-item times should stay flat as the counts grow (each car looks only at its own
// neighbourhood). Only those calls are timed; the physics, grids and contacts between them
// are not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "traffic/support/harness.h"

namespace {

using traffic::harness::Run;
using traffic::harness::World;

const World& scaleCity() {
  static std::unique_ptr<World> w = [] {
    auto r = traffic::harness::LoadWorld(traffic::harness::TempDir("bench-scale"), true, CITY_SOURCE_DIR "/data");
    if (!r) {
      std::fprintf(stderr, "drivers_bench: %s\n", r.error().text().c_str());
      std::abort();
    }
    return std::make_unique<World>(std::move(*r));
  }();
  return *w;
}

constexpr int warmTicks = 60;  // two seconds: every car has planned a turn and joined paths are built

std::unique_ptr<Run> populated(int cars) {
  auto run = std::make_unique<Run>(scaleCity(), 1);
  for (int i = 0; i < cars; ++i) run->AddCar(i % 4);
  for (int i = 0; i < 2 * cars; ++i) run->AddWalker();
  run->RemoveGivenUp = false;  // keep the counts fixed
  for (int t = 0; t < warmTicks; ++t) run->Tick();
  run->TimeDecide = true;
  return run;
}

// Steps the run and reports one of its timings, per car or per walker.
void timedTicks(benchmark::State& state, double Run::*spent, bool perWalker) {
  auto run = populated(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    run->Tick();
    state.SetIterationTime((*run).*spent);
  }
  auto items = static_cast<std::int64_t>(perWalker ? run->Walkers.size() : run->Cars.size());
  state.SetItemsProcessed(state.iterations() * items);
  state.counters[perWalker ? "walkers" : "cars"] = static_cast<double>(items);
}

void BM_Decide(benchmark::State& state) { timedTicks(state, &Run::DecideSeconds, false); }
void BM_WalkerStep(benchmark::State& state) { timedTicks(state, &Run::WalkSeconds, true); }

BENCHMARK(BM_Decide)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkerStep)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
