/*
 * Checks the metro rules and carries players and pedestrians through the stations. A ride passes
 * through three session fields: atStation and openMetro set metro.at, metroRequest sets metro.to,
 * and metroTick then has enterMetro turn both into metro.trip and leaveMetro end it. Messages
 * therefore only record a wish; the body is lifted and put back on a tick. A station index means
 * the same place in places.Metro, stations.edge and stations.at, so the three must keep one length
 * and order.
 */
#include "city/metro.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "city/server.h"
#include "ledger/entry.h"

namespace city {

base::Result<std::optional<MetroRules>> LoadMetro(const std::string& path) {
  if (base::missing(path)) {
    return std::optional<MetroRules>{};
  }
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read metro", text.error()));
  auto m = base::json::decode<MetroRules>(*text);
  if (!m) return base::fail(base::wrap("parse metro", m.error()));
  // Written so that a NaN fails every check.
  if (!(m->Fare >= 0 && m->TimeMin > 0 && m->TimeMin <= m->TimeMax && m->Reach > 0 && m->NpcEvery > 0)) {
    return base::fail("metro: bad fare, times, reach or npc_every");
  }
  return std::optional<MetroRules>{*m};
}

int stationAt(const MetroRules& m, std::span<const Address> stations, double x, double y) {
  const double r2 = m.Reach * m.Reach;
  for (std::size_t k = 0; k < stations.size(); ++k) {
    const double dx = stations[k].X - x, dy = stations[k].Y - y;
    if (dx * dx + dy * dy <= r2) return static_cast<int>(k);
  }
  return -1;
}

double tripSeconds(const MetroRules& m, std::span<const Address> stations, int a, int b) {
  if (!(m.SecondsPerBlock >= 0)) return m.TimeMin;
  const Address& p = stations[static_cast<std::size_t>(a)];
  const Address& q = stations[static_cast<std::size_t>(b)];
  const double t = std::hypot(p.X - q.X, p.Y - q.Y) * m.SecondsPerBlock;
  return std::max(m.TimeMin, std::min(m.TimeMax, t));
}

std::uint32_t tripTicks(double seconds, double tickRate) {
  const double t = std::floor(seconds * tickRate);
  if (!(t > 0)) return 0;
  // The cap has to come before the cast, because converting a double outside the target's range is
  // undefined.
  if (t >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(t);
}

std::uint32_t passTicks(const MetroRules& m, double tickRate) {
  // A rate of 20 with NpcEvery 0.01 gives 0.2, which is raised to 1, a pass on every tick; this
  // keeps 0 free to mean no pass.
  const double t = std::floor(std::max(1.0, tickRate * m.NpcEvery));
  if (!(t < 4294967296.0)) return 0;
  return static_cast<std::uint32_t>(t);
}

}  // namespace city

namespace city {

stationEdges newStationEdges(std::span<const Address> stations, const traffic::Graph* graph) {
  stationEdges out;
  out.edge.assign(stations.size(), -1);
  out.at.assign(stations.size(), 0);
  if (graph == nullptr) return out;
  for (std::size_t k = 0; k < stations.size(); ++k) {
    const traffic::WalkSpot s = graph->NearestWalkNear(stations[k].X, stations[k].Y, 8);
    if (!s.OK || s.Edge < 0 || static_cast<std::size_t>(s.Edge) >= graph->Edges.size()) continue;
    // Only the one spot found is considered: if its edge is on another level, the station keeps -1
    // and arrivals use the station point.
    if (graph->Edges[static_cast<std::size_t>(s.Edge)].Level != 0) continue;
    out.edge[k] = s.Edge;
    out.at[k] = s.S;
  }
  return out;
}

bool Server::atStation(const std::shared_ptr<session>& ss, double x, double y) {
  if (!metroRules) return false;
  const int k = stationAt(*metroRules, places.Metro, x, y);
  if (k < 0) return false;
  openMetro(ss, k);
  return true;
}

void Server::openMetro(const std::shared_ptr<session>& ss, int k) {
  if (ss->wanted.level > 0) {
    notify(ss, tr(ss.get(), std::string("No metro while you're wanted")));
    return;
  }
  ss->metro.at = k;
  kiv::city::CityReliable m;
  kiv::city::CityMetro* c = m.mutable_metro();
  c->set_open(true);
  c->set_at(k);
  c->set_fare(metroRules->Fare);
  sendReliable(clock->now(), ss, m);
}

void Server::metroRequest(const std::shared_ptr<session>& ss, const kiv::city::CityMetro& m) {
  if (!metroRules || !m.ride() || ss->metro.trip) return;
  const auto n = static_cast<std::int64_t>(places.Metro.size());
  // The start is the station the server stored in metro.at, not one named by the client, and a
  // ride to the same station is dropped.
  if (ss->metro.at < 0 || m.to() < 0 || m.to() >= n || m.to() == ss->metro.at) return;
  ss->metro.to = m.to();
}

void Server::metroTick(const city::world& w) {
  if (!metroRules) return;
  std::vector<std::shared_ptr<session>> order;
  inJoinOrder(order, [](const session& s) { return s.welcomed && (s.metro.trip || s.metro.to >= 0); });
  for (const auto& ss : order) {
    // With until at 4294967290 and tick wrapped round to 4, the unsigned difference is 10 and the
    // trip is over, where a plain tick >= until would not end it.
    if (ss->metro.trip) {
      // Reached, in tick arithmetic that wraps.
      if (static_cast<std::int32_t>(tick - ss->metro.trip->until) >= 0) leaveMetro(ss);
    } else {
      enterMetro(ss, w);
    }
  }
  if (const std::uint32_t every = passTicks(*metroRules, static_cast<double>(cfg.TickRate));
      every > 0 && tick % every == 0)
    metroPeople(w);
}

void Server::metroPeople(const city::world& w) {
  const MetroRules& r = *metroRules;
  std::vector<Point> at;
  pointGrid players;
  spotGrid(w, at, players, r.NpcNear);
  // The pedestrians by place, so a station looks at those near it only; each station's are
  // then taken in world order.
  std::vector<Point> people;
  people.reserve(w.people.size());
  for (const traffic::Walker& p : w.people) people.push_back({p.X, p.Y});
  pointGrid crowd;
  crowd.build(people, r.Reach);
  std::vector<int> near;
  for (std::size_t k = 0; k < places.Metro.size(); ++k) {
    const Address& st = places.Metro[k];
    if (!players.anyWithin(st.X, st.Y, r.NpcNear)) continue;
    near.clear();
    crowd.each(st.X, st.Y, r.Reach, [&](int i) {
      near.push_back(i);
      return false;
    });
    // Each eligible pedestrian takes a random number below, so the order decides who gets which;
    // sorting by index makes it independent of how the grid hands out its points.
    std::sort(near.begin(), near.end());
    for (int i : near) {
      const traffic::Walker& p = w.people[static_cast<std::size_t>(i)];
      if (!p.Gang.empty() || p.Officer || p.Criminal || p.Vitals.Dead || p.Down > 0 || p.Fight > 0 || p.Flee > 0 ||
          p.Hail > 0 || p.Level != 0 || !(std::hypot(p.X - st.X, p.Y - st.Y) <= r.Reach))
        continue;
      // The draw comes before the bus stop test, so a waiting pedestrian uses up a number too and
      // the sequence does not hinge on who waits.
      if (rng.uniform() < r.EnterShare && !bus.stopWait.contains(p.ID)) dropPedestrian(p.ID);
    }
    const std::int64_t e = stations.edge[k];
    if (e < 0 || static_cast<std::int64_t>(walkers.size()) >= cfg.People.Max || !(rng.uniform() < r.ExitShare))
      continue;
    addWalker(newPedestrian(e, stations.at[k], 1));
  }
}

void Server::enterMetro(const std::shared_ptr<session>& ss, const city::world& w) {
  // Both are cleared whatever follows, so a refused entry is not tried again on the next tick and
  // the player has to open the panel anew.
  const int to = std::exchange(ss->metro.to, -1), from = std::exchange(ss->metro.at, -1);
  if (!ss->onFoot || ss->avatar == 0 || from < 0 || static_cast<std::size_t>(from) >= places.Metro.size()) return;
  const found f = w.find(ss->avatar);
  if (!f.ok || f.kind != viewKind::foot) return;
  const personView& me = w.foot[f.pos];
  if (me.Vitals.Dead || me.State.Down > 0) return;
  const MetroRules& r = *metroRules;
  const Address& st = places.Metro[static_cast<std::size_t>(from)];
  // Twice the reach leaves room for steps taken since the panel opened: with Reach 2, a player 3.5
  // blocks away still gets in and one at 4.5 does not.
  if (!(std::hypot(me.State.X - st.X, me.State.Y - st.Y) <= 2 * r.Reach)) {
    notify(ss, tr(ss.get(), std::string("You walked away from the metro entrance")));
    return;
  }
  if (ss->wanted.level > 0) {
    notify(ss, tr(ss.get(), std::string("No metro while you're wanted")));
    return;
  }
  if (ss->cash < r.Fare) {
    notify(ss, base::format(tr(ss.get(), std::string("The fare is $%d — not enough money")), r.Fare));
    return;
  }
  if (r.Fare > 0) {
    // The two postings cancel out, -5 and +5 for a fare of 5, and the ride starts without waiting
    // for the outcome.
    std::vector<ledger::Posting> postings{{ledger::Cash(ss->player), -r.Fare}, {"sys:metro", r.Fare}};
    payOnce(ledger::Entry{key("metro"), "metro fare", std::move(postings), {}}, [](const base::Result<void>&) {});
  }
  liftBody(ss, me);
  const double secs = tripSeconds(r, places.Metro, from, to);
  ss->metro.trip = metroTrip{to, tick + tripTicks(secs, static_cast<double>(cfg.TickRate))};
  kiv::city::CityReliable m;
  kiv::city::CityMetro* c = m.mutable_metro();
  c->set_ride(true);
  c->set_to(to);
  // The client's figure is rounded up while the trip's ticks are rounded down: 12.34 seconds at 20
  // ticks a second last 246 ticks and are sent as 13.
  c->set_seconds(static_cast<std::uint32_t>(std::min(4294967295.0, std::ceil(secs))));
  sendReliable(clock->now(), ss, m);
}

void Server::leaveMetro(const std::shared_ptr<session>& ss) {
  const int to = ss->metro.trip->to;
  ss->metro.trip.reset();
  const std::size_t k = static_cast<std::size_t>(to);
  double x = places.Metro[k].X, y = places.Metro[k].Y, h = 0;
  if (const std::int64_t e = stations.edge[k]; e >= 0) {
    const traffic::PointDir pd = graph.Edges[static_cast<std::size_t>(e)].WalkAt(stations.at[k]);
    x = pd.X, y = pd.Y, h = std::atan2(pd.DY, pd.DX);
  }
  // The player returns in a new body with a new ID; look, health and arms come from the session,
  // and the exchange empties the session's arms so that they are not held twice.
  auto p = std::make_unique<Person>();
  p->ID = newID();
  p->Look = ss->look;
  p->State.X = x;
  p->State.Y = y;
  p->State.H = h;
  p->Vitals.Health = ss->health;
  p->Inputs.LastInput = ss->rideSeq;
  p->Arms = std::exchange(ss->arms, {});
  p->Tour = onTour(*ss);
  fileAvatar(ss, std::move(p));
  kiv::city::CityReliable m;
  m.mutable_metro()->set_to(to);
  sendReliable(clock->now(), ss, m);
}

}  // namespace city
