// The crowd the jobs-step benchmarks start from: n players on foot joined to a server in
// process and welcomed, their datagrams thrown away; and what the race benchmarks share.
#pragma once

#include <string>
#include <vector>

#include "city/race.h"
#include "city/server_fixture.h"

namespace benchcity {

inline std::vector<servertest::client> welcomeOnFoot(servertest::fixture& fx, int n) {
  std::vector<servertest::client> clients;
  for (int i = 0; i < n; ++i) clients.push_back(fx.open());
  fx.tick();
  for (int i = 0; i < n; ++i) {
    kiv::city::CityHello h = servertest::hello("p" + std::to_string(i));
    h.set_map_id(fx.srv->world.ID);
    h.set_on_foot(true);
    fx.sendHello(clients[static_cast<std::size_t>(i)], h);
  }
  for (int i = 0; i < 200; ++i) {
    fx.tick();
    fx.pump();
    for (auto& c : clients) (void)c.conn->take();
  }
  return clients;
}

// Races as often as the rules allow (one a second, short gathering and limit), to addresses
// on a grid every 16 blocks across the map.
inline void raceOften(city::Server& srv) {
  city::RaceRules r;
  r.Every = 1, r.First = 0, r.Gather = 10, r.Limit = 9;
  r.Fee = 10, r.Bonus = 1000, r.Prizes = {0.5, 0.3, 0.2}, r.MinRacers = 2, r.Radius = 4;
  r.StartFrom = {0, 200}, r.Length = {100, 400};
  srv.racing.races = r;
  for (double x = 8; x < static_cast<double>(srv.world.Width); x += 16)
    for (double y = 8; y < static_cast<double>(srv.world.Height); y += 16)
      srv.places.Addresses.push_back({x, y, "a"});
}

// Outside the timing: the money queue's answers, the events they raise, and the datagrams
// thrown away.
inline void settle(servertest::fixture& fx, std::vector<servertest::client>& clients) {
  city::Server& srv = *fx.srv;
  fx.pump();
  while (auto ev = srv.events.tryPop()) srv.handle(fx.now(), *ev);
  for (auto& c : clients) (void)c.conn->take();
}

}  // namespace benchcity
