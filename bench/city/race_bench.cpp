// The street race step at the load benchmark's scale on the large generated city: 500
// welcomed players, every one of them gathered by one race. A cycle of about 600 ticks
// announces the race (everyone gets its job), gathers for 10 s, starts it with all 500 at the
// start (500 fees) and runs it, with each racer's job worked every tick, until it is called
// off at its limit. Each iteration is one tick's race work: the race step on the ticks the traffic
// period picks, and workRace for every racer. Counters:
//   budget_share  the race work's time over the tick period (1/30 s); with the tour, the
//                 campaign and the cash van together the target is under 0.01
//   allocs        operator new calls per tick
//   races         races announced over the run
//   drivers       the most racers of one race (all players)
#include <benchmark/benchmark.h>

#include <chrono>

#include "city/race.h"
#include "city/server.h"
#include "city/server_fixture.h"
#include "mapgen/fixture.h"
#include "support/alloc_count.h"
#include "traffic/graph.h"
#include "welcomed.h"

namespace {

constexpr int players = 500;
constexpr double tickSeconds = 1.0 / 30;

const std::string& largeCity() { return mapgen::fixture::largeCity("bench-race"); }

struct scene {
  servertest::fixture fx{[](city::Config& c) {
                           c.MaxPlayers = 512;
                           c.Traffic.EveryTicks = 15;
                           c.StatsEvery = 0;
                         },
                         {},
                         mapdata::Load(largeCity()).value(),
                         traffic::Load(largeCity()).value()};
  std::vector<servertest::client> clients;
  std::vector<city::spotXY> spots;

  scene() {
    city::Server& srv = *fx.srv;
    for (int i = 0; i < players; ++i) clients.push_back(fx.open());
    fx.tick();
    for (int i = 0; i < players; ++i) {
      kiv::city::CityHello h = servertest::hello("p" + std::to_string(i));
      h.set_map_id(srv.world.ID);
      fx.sendHello(clients[static_cast<std::size_t>(i)], h);
    }
    for (int i = 0; i < 200; ++i) {
      fx.tick();
      fx.pump();
      for (auto& c : clients) (void)c.conn->take();
    }
    benchcity::raceOften(srv);
    spots = srv.playerSpots(*srv.last);
  }
};

void RaceStep(benchmark::State& state) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  city::world& w = *srv.last;
  std::uint64_t placed = 0;
  std::size_t drivers = 0;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  std::vector<std::shared_ptr<city::session>> order;
  for (auto& c : s.clients) order.push_back(c.ss);
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    if (srv.tick % 15 == 0) srv.raceTick(s.spots);
    for (const auto& ss : order) {
      if (!ss->jobs.job || ss->jobs.job->kind != &city::raceKind()) continue;
      const auto at = srv.whereIs(w, ss->avatar);
      srv.workRace(ss, at.x, at.y);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
    state.PauseTiming();
    // Every player drives to the start of a new race at once.
    if (srv.racing.race && srv.racing.raced != placed) {
      placed = srv.racing.raced;
      for (city::carView& c : w.cars)
        if (srv.avatars.contains(c.ID)) c.State.X = srv.racing.race->start.X, c.State.Y = srv.racing.race->start.Y;
    }
    if (srv.racing.race) drivers = std::max(drivers, srv.racing.race->racers.size());
    benchcity::settle(s.fx, s.clients);
    state.ResumeTiming();
  }
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
  state.counters["races"] = static_cast<double>(srv.racing.raced);
  state.counters["drivers"] = static_cast<double>(drivers);
}
BENCHMARK(RaceStep)->Unit(benchmark::kMicrosecond)->Iterations(6000);

}  // namespace

BENCHMARK_MAIN();
