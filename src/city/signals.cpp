// Car signals: horns and headlight flashes that NPC drivers answer.
#include "city/signals.h"

#include <algorithm>
#include <cmath>

#include "city/server.h"

namespace city {

void Server::carSignals(base::TimePoint now, const city::world& w) {
  const SignalsConfig& sc = cfg.Signals;
  if (!(sc.Reach > 0)) return;
  auto signalling = [&](const carView& v) { return (v.Horn || v.Flash) && avatars.contains(v.ID); };
  if (std::none_of(w.cars.begin(), w.cars.end(), signalling)) return;

  // The cars that may react, in view order, in a grid whose cells cover a signal's reach, so
  // a car looks only at the cars around it and still takes them in the view's order.
  signalState& st = signals;
  st.at.clear();
  st.view.clear();
  for (std::size_t i = 0; i < w.cars.size(); ++i) {
    const carView& o = w.cars[i];
    if (o.Wreck || !npcs.npc.contains(o.ID) || npcs.cops.contains(o.ID)) continue;
    st.at.push_back({o.State.X, o.State.Y});
    st.view.push_back(i);
  }
  const double radius = std::hypot(sc.Reach, sc.Wide);
  pointGrid& grid = st.grid;
  grid.build(st.at, radius);
  const std::uint32_t cooldown = cfg.secondsToTicks(sc.Cooldown);

  for (const carView& v : w.cars) {
    if (!signalling(v)) continue;
    const double hc = std::cos(v.State.H), hs = std::sin(v.State.H);
    st.near.clear();
    grid.each(v.State.X, v.State.Y, radius, [&st](int i) {
      st.near.push_back(i);
      return false;
    });
    std::sort(st.near.begin(), st.near.end());
    for (int i : st.near) {
      const carView& o = w.cars[st.view[static_cast<std::size_t>(i)]];
      if (o.State.Level != v.State.Level) continue;
      if (auto it = st.signalled.find(o.ID); it != st.signalled.end() && tick < it->second) continue;
      const double dx = o.State.X - v.State.X, dy = o.State.Y - v.State.Y;
      const double ahead = dx * hc + dy * hs, side = dy * hc - dx * hs;
      if (!(ahead > 0 && ahead <= sc.Reach && std::fabs(side) <= sc.Wide)) continue;
      st.signalled[o.ID] = tick + cooldown;
      if (sc.YieldShare > rng.uniform() || sc.Emotes.empty()) {
        auto z = entZone.find(o.ID);
        if (z == entZone.end()) continue;
        command c;
        c.yield = o.ID;
        c.yieldFor = sc.YieldTime;
        zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
      } else {
        heard(now, o.ID, o.State.X, o.State.Y, sc.Emotes[rng.below(sc.Emotes.size())], true);
      }
    }
  }
}

}  // namespace city
