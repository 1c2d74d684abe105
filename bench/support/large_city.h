// The scene of the full-scale benchmarks: the large generated city (mapgen's Scale), written
// once per program under the build tree, and a crowd of players welcomed on it at spread spawns.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "city/server_fixture.h"
#include "mapgen/fixture.h"

namespace benchcity {

// The city's directory; bench names the program's own scratch folder.
inline const std::string& largeCity(const std::string& bench) {
  static const std::string dir = [&bench] {
    std::string d = mapgen::fixture::scratch("bench", bench);
    mapgen::Options o;
    o.Scale = true;
    if (!mapgen::Write(mapgen::Generate(o), d, 1)) std::abort();
    return d;
  }();
  return dir;
}

// Opens n clients and welcomes them at spread spawns (on foot when asked); aborts when not all
// get in.
inline std::vector<servertest::client> joinSpread(servertest::fixture& fx, int n, bool onFoot) {
  std::vector<servertest::client> clients;
  for (int i = 0; i < n; ++i) clients.push_back(fx.open());
  fx.tick();
  for (int i = 0; i < n; ++i) {
    kiv::city::CityHello h = servertest::hello("p" + std::to_string(i));
    h.set_map_id(fx.srv->world.ID);
    h.set_spread(true);
    h.set_on_foot(onFoot);
    fx.sendHello(clients[static_cast<std::size_t>(i)], h);
  }
  // Each tick welcomes a bounded number of joins: tick until everyone is in.
  for (int i = 0; i < 200 && fx.srv->playerCount() < n; ++i) {
    fx.tick();
    fx.pump();
  }
  if (fx.srv->playerCount() != n) std::abort();
  return clients;
}

}  // namespace benchcity
