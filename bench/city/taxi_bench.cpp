// The taxi work inside the jobs step at the load benchmark's scale: 500 welcomed players in
// taxis, all on duty, half of them standing by a hailing pedestrian (the pickup wait runs
// every tick and never completes) and half driving a fare (its progress runs every tick), 300
// NPC taxis cruising among them and 2000 pedestrians, a third of them hailing. The hailer
// top-up runs every "every_ticks" ticks of the bundled settings (/15) or on every
// tick (/1). JobsStep times the whole jobs step, TaxiTick the taxi step alone. Counters:
//   budget_share  one call's time over the tick period (1/30 s); the target is under 0.02
//   allocs        operator new calls per call
#include <benchmark/benchmark.h>

#include <chrono>

#include "city/server_fixture.h"
#include "support/alloc_count.h"
#include "welcomed.h"

namespace {

constexpr int players = 500;
constexpr int npcTaxis = 300;
constexpr int people = 2000;
constexpr double tickSeconds = 1.0 / 30;
constexpr double spacing = 40;  // blocks between players, in a grid of 25 by 20

struct scene {
  servertest::fixture fx{[](city::Config& c) {
    c.MaxPlayers = 512;
    c.Traffic.EveryTicks = 15;
    c.StatsEvery = 0;
  }};
  std::vector<servertest::client> clients;
  city::world view;

  scene() {
    city::Server& srv = *fx.srv;
    clients = benchcity::welcomeOnFoot(fx, players);
    srv.jobs.TargetRadius = 4;
    srv.jobs.TargetMaxSpeed = 2.5;
    city::JobKind fare;
    fare.ID = "fare";
    fare.Goal = "taxi";
    fare.PayBase = 50;
    srv.jobs.Jobs = {fare};
    city::TaxiRules r;
    r.Model = "taxi";
    r.Job = "fare";
    r.HailRadius = 25;
    r.HailMinDist = 6;
    r.Hailers = 2;
    r.HailTime = 25;
    r.PickupRadius = 4;
    r.PickupSpeed = 1;
    r.PickupTime = 1e6;  // the wait never completes: the same work every tick
    r.NPCStopShare = 0.5;
    r.NPCStopRadius = 10;
    r.NPCStopTime = 4;
    srv.jobs.Taxi = r;
    const std::int64_t taxi = srv.modelIndex("taxi");
    auto carAt = [&](std::uint32_t id, double x, double y, double v) {
      city::carView c;
      c.ID = id;
      c.Model = taxi;
      c.State.X = x;
      c.State.Y = y;
      c.State.VX = v;
      c.State.Durability = 100;
      return c;
    };
    base::Pcg rng(7, 11);
    std::uint32_t walker = 800000;
    auto addWalker = [&](double x, double y, bool hailing) {
      traffic::Walker p;
      p.ID = ++walker;
      p.X = x;
      p.Y = y;
      p.Hail = hailing ? 20 : 0;
      srv.walkers[p.ID] = 0;
      view.people.push_back(p);
    };
    std::size_t n = 0;
    for (auto& c : clients) {
      const double x = spacing * static_cast<double>(n % 25), y = spacing * static_cast<double>(n / 25);
      const bool driving = n++ % 2 == 1;
      c.ss->onFoot = false;
      c.ss->bus.taxiCar = c.ss->avatar;
      c.ss->jobs.job.reset();
      view.cars.push_back(carAt(c.ss->avatar, x, y, driving ? 8 : 0));
      if (driving) {
        city::job j;
        j.kind = &srv.jobs.Jobs[0];
        j.target = true;
        j.tx = x + 500;
        j.ty = y;
        j.car = c.ss->avatar;
        c.ss->jobs.job = j;
      } else {
        addWalker(x + 2, y, true);  // stood by, never picked up
      }
    }
    for (int i = 0; i < npcTaxis; ++i) {
      const std::uint32_t id = 900000 + static_cast<std::uint32_t>(i);
      srv.npcs.npc.insert(id);
      srv.entZone[id] = 0;
      view.cars.push_back(carAt(id, rng.uniform() * 25 * spacing, rng.uniform() * 20 * spacing, 6));
    }
    while (view.people.size() < static_cast<std::size_t>(people))
      addWalker(rng.uniform() * 25 * spacing, rng.uniform() * 20 * spacing, rng.uniform() < 0.33);
    view.index();
  }
};

void run(benchmark::State& state, bool alone) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  srv.cfg.Traffic.EveryTicks = state.range(0);
  const std::vector<std::uint32_t> none;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    if (alone) {
      srv.taxiTick(s.view);
    } else {
      srv.jobsTick(s.view, none);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
    state.PauseTiming();
    for (city::Zone& z : srv.zones) z.inbox.clear();  // the zone steps would take them
    state.ResumeTiming();
  }
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}
void JobsStep(benchmark::State& state) { run(state, false); }
void TaxiTick(benchmark::State& state) { run(state, true); }
BENCHMARK(JobsStep)->Arg(15)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(TaxiTick)->Arg(15)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
