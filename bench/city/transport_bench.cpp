// The public transport steps at the load benchmark's scale on the large generated city: 500
// welcomed players, half of them bus drivers on duty whose buses stand at stops (moving on to
// the next stop every three seconds, so stops are served all along), a quarter taxi drivers
// on duty standing on the lanes among the passers-by, a quarter metro travellers on a trip;
// 200 NPC buses halting at stops, 100 NPC taxis, and as many pedestrians as the settings'
// people "max" allows but a tenth (room for new ones): half of the limit waiting at stops
// (three at each of the stops they fill), the rest walking by, a third of those hailing. Each
// iteration is one tick's transport steps, in the tick's order: the metro step, then the taxi
// and bus steps of the jobs step. Counters:
//   budget_share  the steps' time over the tick period (1/30 s); the target is under 0.02
//   allocs        operator new calls per tick
//
// Further transport steps (taxis, hitch rides) are one more entry of `steps`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "city/server.h"
#include "city/server_fixture.h"
#include "mapgen/fixture.h"
#include "support/alloc_count.h"
#include "traffic/graph.h"

namespace {

constexpr int players = 500;
constexpr int npcBuses = 200;
constexpr int npcTaxis = 100;
constexpr int waitingPerStop = 3;
constexpr double tickSeconds = 1.0 / 30;
constexpr std::uint32_t moveTicks = 90;

const std::string& largeCity() { return mapgen::fixture::largeCity("bench-transport"); }

struct step {
  const char* name;
  void (*run)(city::Server&, const city::world&);
};
const step steps[] = {
    {"metro", [](city::Server& s, const city::world& w) { s.metroTick(w); }},
    {"taxi", [](city::Server& s, const city::world& w) { s.taxiTick(w); }},
    {"bus", [](city::Server& s, const city::world& w) { s.busTick(w); }},
};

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
  std::vector<city::Stop> stops;
  std::vector<std::uint32_t> drivers;                           // the duty buses
  std::vector<std::uint32_t> taxis;                             // the duty taxis
  std::vector<std::pair<std::uint32_t, std::int64_t>> waiting;  // the waiting pedestrians and their stops
  city::world views[2];                                         // the buses at one stop, then at the next

  scene() {
    city::Server& srv = *fx.srv;
    auto jobs = city::LoadJobs(servertest::data("jobs.json"), servertest::data("tutorial.json"));
    srv.jobs.Bus = jobs->Jobs.Bus;
    srv.jobs.Taxi = jobs->Jobs.Taxi;
    srv.jobs.Taxi->PickupTime = 1e9;  // the taxis stand by their hailers all along: the same work every tick
    srv.jobs.Jobs = jobs->Jobs.Jobs;
    srv.metroRules = city::LoadMetro(servertest::data("metro.json")).value();
    for (const traffic::Edge& e : srv.graph.Edges) {
      if (e.Level != 0 || e.DeadEnd || e.WalkLength() < 12) continue;
      const traffic::PointDir lane = e.PointAt(e.LaneLength() / 2), walk = e.WalkAt(e.WalkLength() / 2);
      stops.push_back({walk.X, walk.Y, lane.X, lane.Y, lane.DX, lane.DY});
      if (stops.size() % 4 == 0) srv.places.Metro.push_back({walk.X, walk.Y, "st"});
    }
    srv.bus.stops = city::newStopIndex(stops, &srv.graph);
    srv.stations = city::newStationEdges(srv.places.Metro, &srv.graph);

    for (int i = 0; i < players; ++i) clients.push_back(fx.open());
    fx.tick();
    for (int i = 0; i < players; ++i) {
      kiv::city::CityHello h = servertest::hello("p" + std::to_string(i));
      h.set_map_id(srv.world.ID);
      if (i % 2 == 0)
        h.set_vehicle("bus");
      else if (i % 4 == 1)
        h.set_vehicle("taxi");
      else
        h.set_on_foot(true);
      fx.sendHello(clients[static_cast<std::size_t>(i)], h);
    }
    for (int i = 0; i < 200; ++i) {
      fx.tick();
      fx.pump();
      for (auto& c : clients) (void)c.conn->take();
    }
    const std::int64_t bus = srv.busModel();
    std::uint32_t nextID = 3000000000u;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      city::session& ss = *clients[i].ss;
      if (i % 2 == 0) {
        ss.bus.taxiCar = ss.avatar;
        drivers.push_back(ss.avatar);
      } else if (i % 4 == 1) {
        ss.bus.taxiCar = ss.avatar;
        taxis.push_back(ss.avatar);
      } else {
        ss.metro.trip = city::metroTrip{0, 4000000000u};  // riding all along
      }
    }
    auto at = [&](const city::Stop& st, std::uint32_t id, std::int64_t model) {
      city::carView v;
      v.ID = id;
      v.Model = model;
      v.State.X = st.BX;
      v.State.Y = st.BY;
      v.State.H = std::atan2(st.DY, st.DX);
      return v;
    };
    std::vector<std::uint32_t> npc;
    for (int i = 0; i < npcBuses; ++i) {
      const std::uint32_t id = nextID++;
      srv.npcs.npc.insert(id);
      srv.entZone[id] = 0;
      npc.push_back(id);
    }
    for (int v = 0; v < 2; ++v) {
      for (std::size_t i = 0; i < drivers.size(); ++i)
        views[v].cars.push_back(at(stops[(i + static_cast<std::size_t>(v)) % stops.size()], drivers[i], bus));
      for (std::size_t i = 0; i < npc.size(); ++i)
        views[v].cars.push_back(at(stops[(i * 7 + static_cast<std::size_t>(v)) % stops.size()], npc[i], bus));
    }
    // Taxis on the lanes: the players' where passers-by walk (below), the NPC ones spread out.
    const std::int64_t taxi = srv.taxiModel();
    auto onLane = [&](std::size_t k, std::uint32_t id) {
      const traffic::Edge& e = srv.graph.Edges[(k * 7) % srv.graph.Edges.size()];
      const traffic::PointDir p = e.PointAt(e.LaneLength() * 0.37);
      city::carView v;
      v.ID = id;
      v.Model = taxi;
      v.State.X = p.X;
      v.State.Y = p.Y;
      v.State.H = std::atan2(p.DY, p.DX);
      v.State.Durability = 100;
      return v;
    };
    for (int i = 0; i < npcTaxis; ++i) {
      const std::uint32_t id = nextID++;
      srv.npcs.npc.insert(id);
      srv.entZone[id] = 0;
      for (city::world& v : views) v.cars.push_back(onLane(static_cast<std::size_t>(i) * 3 + 1, id));
    }
    for (std::size_t i = 0; i < taxis.size(); ++i)
      for (city::world& v : views) v.cars.push_back(onLane(i, taxis[i]));
    // Pedestrians waiting at every stop, and passers-by along the sidewalks.
    std::vector<traffic::Walker> people;
    const std::int64_t half = srv.cfg.People.Max / 2;
    const std::size_t filled = static_cast<std::size_t>(half / waitingPerStop), every = stops.size() / filled + 1;
    for (std::size_t k = 0; k < stops.size(); k += every)
      for (int j = 0; j < waitingPerStop; ++j) {
        traffic::Walker p;
        p.ID = nextID++;
        p.X = stops[k].X + 0.3 * j;
        p.Y = stops[k].Y;
        p.Wait = 1e9;
        srv.walkers[p.ID] = 0;
        srv.ids.insert(p.ID);
        srv.bus.stopWait[p.ID] = static_cast<std::int64_t>(k);
        waiting.emplace_back(p.ID, static_cast<std::int64_t>(k));
        people.push_back(p);
      }
    for (std::int64_t i = 0; i < half - srv.cfg.People.Max / 10; ++i) {  // room for a tenth more
      const traffic::Edge& e = srv.graph.Edges[static_cast<std::size_t>(i * 7) % srv.graph.Edges.size()];
      const traffic::PointDir p = e.WalkAt(e.WalkLength() * 0.37);
      traffic::Walker w;
      w.ID = nextID++;
      w.X = p.X;
      w.Y = p.Y;
      w.Hail = i % 3 == 0 ? 1e9 : 0;
      srv.walkers[w.ID] = 0;
      srv.ids.insert(w.ID);
      people.push_back(w);
    }
    for (city::world& v : views) {
      v.people = people;
      v.index();
    }
  }
};

void TransportSteps(benchmark::State& state) {
  static scene s;
  city::Server& srv = *s.fx.srv;
  double seconds = 0;
  std::uint64_t allocs = 0, calls = 0;
  for (auto _ : state) {
    const city::world& w = s.views[(srv.tick / moveTicks) % 2];
    const std::uint64_t a0 = benchalloc::calls();
    const auto t0 = std::chrono::steady_clock::now();
    for (const step& st : steps) st.run(srv, w);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    allocs += benchalloc::calls() - a0;
    ++calls;
    ++srv.tick;
    // What the tick does besides: the zones take their commands, the money is paid.
    state.PauseTiming();
    // New pedestrians never reach the view: forget them, and bring back the ones that got on
    // when the buses move on, so every stop has passengers again.
    for (city::Zone& z : srv.zones) {
      for (const city::command& c : z.inbox)
        if (c.addWalker) srv.dropPedestrian(c.addWalker->ID);
      z.inbox.clear();
    }
    if (srv.tick % moveTicks == 0)
      for (auto [id, k] : s.waiting) {
        srv.walkers[id] = 0;
        srv.ids.insert(id);
        srv.bus.stopWait[id] = k;
      }
    s.fx.pump();
    while (auto ev = srv.events.tryPop()) srv.handle(s.fx.now(), *ev);
    for (auto& c : s.clients) (void)c.conn->take();
    state.ResumeTiming();
  }
  state.counters["budget_share"] = seconds / static_cast<double>(calls) / tickSeconds;
  state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(calls);
}
BENCHMARK(TransportSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
