// The crowd the jobs-step benchmarks start from: n players on foot joined to a server in
// process and welcomed, their datagrams thrown away.
#pragma once

#include <string>
#include <vector>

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

}  // namespace benchcity
