// The four activity steps together at the load benchmark's scale on the large generated city:
// 500 welcomed players on foot, every one of them on the first-visit tour (save_every 10: a
// booking and a tour message per player about every 300 ticks, all in the same tick, as after
// a burst of joins), one street race gathering all of them, and a cash-van run under way.
// Each iteration is one tick's activity work: the tour step; the campaign's offer for every
// player (the jobs step asks it only of players without a job: here of all, and none plays
// the campaign); the race step and the van step on the ticks the traffic period picks; and the
// job of every player, the race's or the van's. A race cycle of about 600 ticks announces the
// race, gathers for 10 s, starts it with all 500 at the start (500 fees) and runs it to its
// limit. The money queue is pumped, its answers handled and the connections drained outside
// the timing. Counters:
//   budget_share  the steps' mean time per tick over the tick period (1/30 s); the target for
//                 the activities together is under 0.01
//   tour_share, campaign_share, race_share, van_share   each step's part of it
//   allocs        operator new calls per tick
//   touring       players still on the tour at the end (all)
//   races         races announced over the run
//   drivers       the most racers of one race (all players)
//   van           1 when the van's run lasted the whole run
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

#include "city/collector.h"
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
constexpr std::uint32_t periodTicks = 15;  // the bundled traffic every_ticks

const std::string& largeCity() { return mapgen::fixture::largeCity("bench-activities"); }

struct scene {
  servertest::fixture fx{[](city::Config& c) {
                           c.MaxPlayers = 512;
                           c.Traffic.EveryTicks = static_cast<std::int64_t>(periodTicks);
                           c.StatsEvery = 0;
                         },
                         {},
                         mapdata::Load(largeCity()).value(),
                         traffic::Load(largeCity()).value()};
  std::vector<servertest::client> clients;
  std::vector<city::spotXY> spots;

  scene() {
    city::Server& srv = *fx.srv;
    srv.tours.tour = city::Tour{.Minutes = 1e6, .SaveEvery = 10, .CarModel = "hatch", .CarNear = 20};
    clients = benchcity::welcomeOnFoot(fx, players);
    benchcity::raceOften(srv);
    spots = srv.playerSpots(*srv.last);
    // The van sets out beside the first player (so many players leave hardly a lane point
    // spawn_min from all of them) and drives for longer than the run.
    city::Collector van;
    van.Every = 1e6, van.Drive = 1e6, van.Money = {1000, 5000}, van.Bags = 4, van.StopShare = 0.3;
    van.Model = "cashvan", van.GuardRadius = 25;
    srv.van.collector = van;
    for (int i = 0; i < 20 && !srv.van.run; ++i) {
      srv.van.nextRun = srv.tick;
      srv.collectorTick(*srv.last, {spots.front()});
    }
    fx.tick();
  }
};

void ActivitySteps(benchmark::State& state) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  city::world& w = *srv.last;
  enum { tour, campaign, race, van, steps };
  std::array<double, steps> seconds{};
  std::uint64_t allocs = 0, calls = 0, placed = 0;
  std::size_t drivers = 0;
  const std::uint32_t vanCar = srv.van.run ? srv.van.run->car : 0;
  std::vector<std::shared_ptr<city::session>> order;
  for (auto& c : s.clients) order.push_back(c.ss);
  for (auto _ : state) {
    const std::uint64_t a0 = benchalloc::calls();
    auto t = std::chrono::steady_clock::now();
    auto lap = [&t, &seconds](int step) {
      const auto now = std::chrono::steady_clock::now();
      seconds[static_cast<std::size_t>(step)] += std::chrono::duration<double>(now - t).count();
      t = now;
    };
    srv.tourTick();
    lap(tour);
    for (const auto& ss : order) {
      const auto at = srv.whereIs(w, ss->avatar);
      srv.campaignOffer(ss, at.x, at.y);
    }
    lap(campaign);
    const bool period = srv.tick % periodTicks == 0;
    if (period) srv.raceTick(s.spots);
    for (const auto& ss : order) {
      if (!ss->jobs.job || ss->jobs.job->kind != &city::raceKind()) continue;
      const auto at = srv.whereIs(w, ss->avatar);
      srv.workRace(ss, at.x, at.y);
    }
    lap(race);
    if (period) srv.collectorTick(w, s.spots);
    for (const auto& ss : order) {
      if (!ss->jobs.job || ss->jobs.job->kind == nullptr) continue;
      const std::string& goal = ss->jobs.job->kind->Goal;
      if (goal != "guard_collector" && goal != "rob_collector") continue;
      const auto at = srv.whereIs(w, ss->avatar);
      if (goal == "guard_collector")
        srv.workGuard(ss, *ss->jobs.job, at.x, at.y);
      else
        srv.workCollector(ss, *ss->jobs.job, at.x, at.y);
    }
    lap(van);
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
    state.PauseTiming();
    // Every player walks to the start of a new race at once.
    if (srv.racing.race && srv.racing.raced != placed) {
      placed = srv.racing.raced;
      for (city::personView& p : w.foot)
        if (srv.avatars.contains(p.ID)) p.State.X = srv.racing.race->start.X, p.State.Y = srv.racing.race->start.Y;
    }
    if (srv.racing.race) drivers = std::max(drivers, srv.racing.race->racers.size());
    benchcity::settle(s.fx, s.clients);
    state.ResumeTiming();
  }
  int touring = 0;
  for (const auto& c : s.clients) touring += srv.onTour(*c.ss) ? 1 : 0;
  double total = 0;
  for (double x : seconds) total += x;
  const double perTick = static_cast<double>(calls) * tickSeconds;
  state.counters["touring"] = touring;
  state.counters["budget_share"] = total / perTick;
  state.counters["tour_share"] = seconds[tour] / perTick;
  state.counters["campaign_share"] = seconds[campaign] / perTick;
  state.counters["race_share"] = seconds[race] / perTick;
  state.counters["van_share"] = seconds[van] / perTick;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
  state.counters["races"] = static_cast<double>(srv.racing.raced);
  state.counters["drivers"] = static_cast<double>(drivers);
  state.counters["van"] = vanCar != 0 && srv.van.run && srv.van.run->car == vanCar && !srv.van.run->dropped ? 1 : 0;
}
BENCHMARK(ActivitySteps)->Iterations(6000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
