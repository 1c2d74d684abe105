// Bus stops and buses: the stop index, a player's bus service and its fares, the NPC buses'
// halts, the stocking of stops near players, and the duty switch shared with taxis.
#include "city/bus.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "city/server.h"

namespace city {

namespace {

// Unsigned subtraction followed by a signed test keeps this right when the tick counter wraps:
// with now 5 and at 4294967290 the difference is 11, so the tick counts as reached. It holds as
// long as the two lie less than 2^31 ticks apart.
bool reached(std::uint32_t now, std::uint32_t at) { return static_cast<std::int32_t>(now - at) >= 0; }

}  // namespace

// list, edge and at share one index, the stop's number. busAt and busStop can be shorter, since a
// stop with an unusable bus point is left out of them, so a grid result must go through busStop to
// become a stop number.
stopIndex newStopIndex(std::span<const Stop> stops, const traffic::Graph* graph) {
  stopIndex ix;
  ix.list.assign(stops.begin(), stops.end());
  ix.edge.assign(stops.size(), -1);
  ix.at.assign(stops.size(), 0);
  for (std::size_t k = 0; k < stops.size(); ++k) {
    const Stop& s = stops[k];
    if (graph != nullptr && !graph->Edges.empty()) {
      const traffic::WalkSpot w = graph->NearestWalkNear(s.X, s.Y, 1);
      if (w.OK && w.Edge >= 0 && static_cast<std::size_t>(w.Edge) < graph->Edges.size() &&
          graph->Edges[static_cast<std::size_t>(w.Edge)].Level == 0) {
        ix.edge[k] = w.Edge;
        ix.at[k] = w.S;
      }
    }
    // A bus point off every cell (not finite, or beyond 2^62 blocks) is never near anything.
    const double fx = std::floor(s.BX / stopCellBlocks), fy = std::floor(s.BY / stopCellBlocks);
    // The comparisons are negated so that NaN, which compares false with everything, also skips
    // the stop.
    if (!(std::fabs(fx) < 0x1p62) || !(std::fabs(fy) < 0x1p62)) continue;
    ix.busAt.push_back({s.BX, s.BY});
    ix.busStop.push_back(static_cast<int>(k));
  }
  // The grid is built last because it refers to busAt, which must not grow afterwards.
  ix.cells.build(ix.busAt, stopCellBlocks);
  return ix;
}

std::vector<int> stopIndex::near(double x, double y, double r) const {
  std::vector<int> out;
  eachNear(x, y, r, [&](int k) { out.push_back(k); });
  return out;
}

int stopIndex::stopAt(double x, double y, double h, double r) const {
  int best = -1;
  double bestD = r;
  const double c = std::cos(h), s = std::sin(h);
  eachNear(x, y, r, [&](int k) {
    const Stop& st = list[static_cast<std::size_t>(k)];
    // Dot product of the heading's unit vector with the stop's direction; 0.5 is the cosine of 60
    // degrees when that direction has length 1. For heading 0, a stop facing (0.6, 0.8) gives 0.6
    // and passes, while (0, 1) gives 0 and is skipped.
    if (!(c * st.DX + s * st.DY >= 0.5)) return;
    const double d = std::hypot(st.BX - x, st.BY - y);
    if (d <= bestD) best = k, bestD = d;
  });
  return best;
}

// Gives -1 without bus rules. busTick returns on a negative index before it dereferences jobs.Bus,
// and the steps it calls rely on that.
std::int64_t Server::busModel() const { return jobs.Bus ? modelIndex(jobs.Bus->Model) : -1; }

// Counts both real passengers and the riders that exist only as entries in the driver's session: 8
// seats, 1 passenger and 4 riders leave 3. The result can be negative, so callers should test for
// less than 1, not for 0.
std::int64_t Server::seatsLeft(const carView& car) const {
  if (car.Model < 0 || static_cast<std::size_t>(car.Model) >= vehicles.Models.size()) return 0;
  std::int64_t left = vehicles.Models[static_cast<std::size_t>(car.Model)].Seats - passengersIn(car.ID);
  if (auto it = avatars.find(car.ID); it != avatars.end())
    left -= static_cast<std::int64_t>(it->second->bus.riders.size());
  return left;
}

void Server::dropPedestrian(std::uint32_t id) {
  if (walkers.contains(id)) dropWalker(id);
}

// Builds the walker but does not add it to the world. The position is spread evenly around at and
// held to the edge: at 10 with spread 1.5 gives 9.25 to 10.75. The caller must pass a valid edge,
// because e is used as an index unchecked.
traffic::Walker Server::newPedestrian(std::int64_t e, double at, double spread) {
  const PeopleConfig& c = cfg.People;
  const double length = graph.Edges[static_cast<std::size_t>(e)].WalkLength();
  const double s = std::max(0.0, std::min(length, at + spread * (rng.uniform() - 0.5)));
  const double speed = c.SpeedMin + (c.SpeedMax - c.SpeedMin) * rng.uniform();
  const std::uint32_t id = newID();
  const std::int64_t look = c.Looks > 0 ? rng.intn(c.Looks) : 0;
  traffic::Walker w = traffic::NewWalker(graph, id, look, e, s, speed, rng.next());
  dressWalker(w);
  w.Wait = 0;
  return w;
}

// Each refusal comes before the first random draw, so a failed call leaves the generator as it
// was. A false result would repeat until the walker count falls, which is why callers stop at the
// first one.
bool Server::spawnAtStop(std::int64_t k, bool waiting) {
  const std::int64_t e = bus.stops.edge[static_cast<std::size_t>(k)];
  const std::int64_t max = cfg.People.Max;
  if (e < 0 || graph.Edges.empty() || static_cast<std::int64_t>(walkers.size()) >= max) return false;
  traffic::Walker w = newPedestrian(e, bus.stops.at[static_cast<std::size_t>(k)], 1.5);
  if (waiting) {
    const Stop& s = bus.stops.list[static_cast<std::size_t>(k)];
    // Between half and all of WaitTime, so passengers stocked together do not all give up
    // together: a WaitTime of 60 gives 30 to 60.
    w.Wait = (0.5 + 0.5 * rng.uniform()) * jobs.Bus->WaitTime;
    // Turns the walker a quarter turn from the stop's direction of travel: (1, 0) gives pi/2, and
    // (0, 1) gives pi.
    w.H = std::atan2(s.DX, -s.DY);
    bus.stopWait[w.ID] = k;
  }
  addWalker(std::move(w));
  return true;
}

// Depends on the lists busTick filled earlier in the step. Those are not updated as people board,
// so stopWait is checked again here; without that, two buses at one stop could take the same
// walker. The ids come out in ascending order.
std::vector<std::uint32_t> Server::waitingAt(std::int64_t k, const city::world& w) const {
  std::vector<std::uint32_t> out;
  auto it = bus.waiting.find(k);
  if (it == bus.waiting.end()) return out;
  const Stop& s = bus.stops.list[static_cast<std::size_t>(k)];
  for (std::uint32_t id : it->second) {
    auto reg = bus.stopWait.find(id);
    if (reg == bus.stopWait.end() || reg->second != k) continue;
    const found f = w.find(id);
    if (!f.ok || f.kind != viewKind::people) continue;
    const traffic::Walker& p = w.people[f.pos];
    if (std::hypot(p.X - s.X, p.Y - s.Y) <= jobs.Bus->BoardRadius) out.push_back(id);
  }
  return out;
}

// The waiting lists must be rebuilt first, since both player and NPC buses board from them. Player
// buses are served before NPC buses and so have first pick of the passengers; stocking comes last
// and counts what is left.
void Server::busTick(const city::world& w) {
  const std::int64_t model = busModel();
  if (model < 0 || bus.stops.list.empty()) return;
  const BusRules& r = *jobs.Bus;

  // The registrations that still hold, and each stop's walkers in identifier order.
  for (auto& [k, ids] : bus.waiting) ids.clear();
  for (auto it = bus.stopWait.begin(); it != bus.stopWait.end();) {
    const found f = w.find(it->first);
    // Both tests are needed: a walker can already be gone from walkers while the view w still
    // shows it, or be missing from the view.
    bool keep = walkers.contains(it->first) && f.ok && f.kind == viewKind::people;
    if (keep) {
      const traffic::Walker& p = w.people[f.pos];
      const Stop& s = bus.stops.list[static_cast<std::size_t>(it->second)];
      // Registration holds out to twice the boarding radius, while waitingAt boards within one
      // radius. With a radius of 3, someone 5 away stays registered but cannot board yet.
      keep = p.Wait > 0 && std::hypot(p.X - s.X, p.Y - s.Y) <= 2 * r.BoardRadius;
    }
    if (!keep) {
      it = bus.stopWait.erase(it);
      continue;
    }
    bus.waiting[it->second].push_back(it->first);
    ++it;
  }
  // Hash map order is unspecified; sorting makes the boarding order depend on the identifiers
  // alone.
  for (auto& [k, ids] : bus.waiting) std::sort(ids.begin(), ids.end());

  const double tickRate = static_cast<double>(cfg.TickRate);
  // The sessions whose bus service has anything to do: on duty, or with riders or a stop's
  // marks still to clear.
  inJoinOrder(bus.order, [](const session& s) {
    const busSeat& b = s.bus;
    return s.welcomed && (b.taxiCar != 0 || !b.riders.empty() || b.busAt != 0 || b.busWait != 0);
  });
  for (const auto& ss : bus.order) {
    busSeat& b = ss->bus;
    // Out of the duty car: the duty ends quietly.
    if (b.taxiCar != 0 && b.taxiCar != ss->avatar) {
      // With taxiCar at 0 the car lookup below gives null, so riders still aboard are cleared in
      // this same pass.
      b.taxiCar = 0;
      sendTaxi(ss);
    }
    const carView* car = b.taxiCar != 0 ? carIn(w, b.taxiCar) : nullptr;
    const bool onBus = car != nullptr && car->Model == model;
    const bool wanted = ss->wanted.level > 0;
    if (!b.riders.empty() && (!onBus || wanted)) {
      b.riders.clear();
      notify(ss, tr(ss.get(),
                    std::string(wanted ? "The passengers ran: police" : "The passengers got out without paying")));
      sendTaxi(ss);
    }
    if (!onBus || wanted) {
      b.busAt = 0;
      b.busWait = 0;
      continue;
    }
    if (b.busAt != 0) {
      const Stop& s = bus.stops.list[static_cast<std::size_t>(b.busAt - 1)];
      // A served stop is held until the bus is more than twice StopRadius away, so standing or
      // creeping at it does not serve it again. With a radius of 5, the stop is served within 5
      // and released beyond 10.
      if (std::hypot(s.BX - car->State.X, s.BY - car->State.Y) <= 2 * r.StopRadius) continue;
      b.busAt = 0;
    }
    const int k = bus.stops.stopAt(car->State.X, car->State.Y, car->State.H, r.StopRadius);
    if (k >= 0 && std::hypot(car->State.VX, car->State.VY) <= r.StopSpeed) {
      // Adds one tick in seconds: at 20 ticks a second, a StopTime of 2 takes about 40 steps. One
      // step too fast or out of reach starts the count again.
      b.busWait += 1 / tickRate;
      if (b.busWait >= r.StopTime) {
        b.busAt = k + 1;
        b.busWait = 0;
        serveStop(ss, *car, k, w);
      }
    } else {
      b.busWait = 0;
    }
  }
  bus.order.clear();  // nothing of a session outlives its step here
  npcBuses(w, model);
  const std::int64_t every = cfg.Traffic.EveryTicks;
  // An interval of zero or less means no stocking; the test stands first because zero cannot be a
  // divisor.
  if (every > 0 && tick % static_cast<std::uint32_t>(every) == 0) fillStops(w);
}

// Riders alight before anyone boards, which frees their seats for those waiting. car.Model must be
// a valid index, which busTick ensures by matching it to the bus model.
void Server::serveStop(const std::shared_ptr<session>& ss, const carView& car, std::int64_t k, const city::world& w) {
  const BusRules& r = *jobs.Bus;
  const Stop& s = bus.stops.list[static_cast<std::size_t>(k)];
  auto& riders = ss->bus.riders;
  std::int64_t off = 0, on = 0;
  double fare = 0;
  std::erase_if(riders, [&](const std::pair<double, double>& from) {
    const double d = std::hypot(s.X - from.first, s.Y - from.second);
    // A rider short of MinRide stays aboard without a random draw. The others each leave with
    // chance AlightShare.
    if (!(d >= r.MinRide) || !(rng.uniform() < r.AlightShare)) return false;
    ++off;
    // With a base of 2 and 0.1 per block, a ride of 50 blocks adds 7. Distance is the straight
    // line between the two waiting points, not the road driven.
    fare += r.FareBase + r.FarePerBlock * d;
    return true;
  });
  // Riders who cannot be spawned have still left the bus and still count towards the fare.
  for (std::int64_t i = 0; i < off; ++i)
    if (!spawnAtStop(k, false)) break;
  for (std::uint32_t id : waitingAt(k, w)) {
    // Asked again for each passenger, because seatsLeft counts the riders added in this loop.
    if (seatsLeft(car) < 1) break;
    dropPedestrian(id);
    bus.stopWait.erase(id);
    riders.emplace_back(s.X, s.Y);
    ++on;
  }

  const session* me = ss.get();
  // The payment's answer may come on a later tick, so the tick at which workPay was asked is kept
  // for workRefused.
  const std::uint32_t at = tick;
  const std::string player = ss->player;
  // pay can be zero although riders got off; the notice then says the hour's limit is reached, and
  // nothing is posted to the ledger.
  const std::int64_t pay = workPay(player, "bus", dollars(fare));
  const std::int64_t seats = vehicles.Models[static_cast<std::size_t>(car.Model)].Seats;
  std::string notice;
  if (off > 0 && pay > 0) {
    notice = f(me, "Stop: %d got off, fares $%d", off, pay);
  } else if (off > 0) {
    notice = f(me, "Stop: %d got off, enough for this hour — no fares", off);
  } else {
    notice = tr(me, std::string(on > 0 ? "Stop" : "Stop: nobody"));
  }
  if (on > 0) notice += f(me, ", %d got on", on);
  if (off > 0 || on > 0) notice += f(me, " · aboard %d/%d", static_cast<std::int64_t>(riders.size()), seats);
  sendTaxi(ss);
  if (pay <= 0) {
    notify(ss, notice);
    return;
  }
  std::vector<ledger::Posting> postings{{"sys:jobs", -pay}, {ledger::Cash(player), pay}};
  payOnce(ledger::Entry{key("bus"), "bus fares", std::move(postings), {}},
          [this, ss, notice, player, at, pay](const base::Result<void>& res) {
            // Reported before the connection check, so a refused payment is handled even when the
            // player has left.
            if (!res) workRefused(player, "bus", at, pay);
            if (!connected(ss)) return;
            if (!res) {
              notify(ss, tr(ss.get(), std::string("That didn't work, try again")));
              return;
            }
            notify(ss, notice);
            legalWork(ss, pay);
          });
}

void Server::npcBuses(const city::world& w, std::int64_t model) {
  const BusRules& r = *jobs.Bus;
  const std::uint32_t holdTicks = cfg.secondsToTicks(r.NPCStopTime);
  for (const carView& c : w.cars) {
    if (c.Model != model || !npcs.npc.contains(c.ID)) continue;
    const int k = bus.stops.stopAt(c.State.X, c.State.Y, c.State.H, r.StopRadius);
    if (k < 0) continue;
    auto& seen = bus.busSeen[c.ID];
    // A new entry starts at 0, which matches no stop because stops are stored as k + 1. A bus that
    // lingers or returns does not halt again until another stop has replaced this one.
    if (seen == k + 1) continue;
    seen = k + 1;
    if (auto z = entZone.find(c.ID); z != entZone.end()) {
      command cmd;
      cmd.yield = c.ID;
      cmd.yieldFor = r.NPCStopTime;
      zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(cmd));
    }
    bus.busStops.push_back({static_cast<std::uint32_t>(k), c.ID, tick + holdTicks});
  }
  // Drops the marks of cars that are no longer NPCs, so the map does not grow with every bus that
  // ever ran.
  std::erase_if(bus.busSeen, [&](const auto& e) { return !npcs.npc.contains(e.first); });

  std::vector<taxiStop> due;
  std::erase_if(bus.busStops, [&](const taxiStop& h) {
    if (!reached(tick, h.tick)) return false;
    due.push_back(h);
    return true;
  });
  const std::int64_t alightMax = std::max<std::int64_t>(0, r.NPCAlightMax);
  for (const taxiStop& h : due) {
    const carView* c = carIn(w, h.car);
    if (c == nullptr || h.walker >= bus.stops.list.size()) continue;
    const std::int64_t k = h.walker;
    const Stop& s = bus.stops.list[h.walker];
    // A bus that has moved off during the hold exchanges no passengers, and its halt is simply
    // forgotten.
    if (!(std::hypot(s.BX - c->State.X, s.BY - c->State.Y) <= 2 * r.StopRadius)) continue;
    // Uniform in 0..alightMax; the top of the range has no successor to draw below.
    const std::int64_t n = alightMax == std::numeric_limits<std::int64_t>::max()
                               ? static_cast<std::int64_t>(rng.next() >> 1)
                               : rng.intn(alightMax + 1);
    for (std::int64_t i = 0; i < n; ++i)
      if (!spawnAtStop(k, false)) break;
    const bool known = c->Model >= 0 && static_cast<std::size_t>(c->Model) < vehicles.Models.size();
    std::int64_t seats = known ? vehicles.Models[static_cast<std::size_t>(c->Model)].Seats : 0;
    for (std::uint32_t id : waitingAt(k, w)) {
      // An NPC bus keeps no riders, so each halt starts from the model's full seat count. With 2
      // seats the counter goes 1, 0, then -1, which stops the third passenger.
      if (--seats < 0) break;
      dropPedestrian(id);
      bus.stopWait.erase(id);
    }
  }
}

// The caller owns pts and must keep it alive and unchanged while it uses the grid, which refers to
// it.
void Server::spotGrid(const city::world& w, std::vector<Point>& pts, pointGrid& grid, double cell) {
  pts.clear();
  for (const spotXY& p : playerSpots(w)) pts.push_back({p.X, p.Y});
  grid.build(pts, cell);
}

void Server::fillStops(const city::world& w) {
  const BusRules& r = *jobs.Bus;
  const PeopleConfig& pc = cfg.People;
  std::vector<Point> pts;
  pointGrid grid;
  spotGrid(w, pts, grid, pc.SpawnMax);
  std::unordered_map<std::int64_t, std::int64_t> count;
  for (const auto& [id, k] : bus.stopWait) ++count[k];
  // A stop reached again from another spot measures the same and is already stocked, or its
  // spawns fail again without a draw: one visit per stop is the whole of it.
  std::vector<bool> seen(bus.stops.list.size());
  const double cx = static_cast<double>(world.Width) * 0.5, cy = static_cast<double>(world.Height) * 0.5;
  // At least 1, so the division below is never by zero.
  const double span = std::max(r.CenterRadius, 1.0);
  for (const Point& p : pts) {
    bus.stops.eachNear(p.X, p.Y, pc.SpawnMax, [&](int k) {
      if (seen[static_cast<std::size_t>(k)]) return;
      seen[static_cast<std::size_t>(k)] = true;
      const Stop& s = bus.stops.list[static_cast<std::size_t>(k)];
      const double nearest = grid.nearest(s.X, s.Y, pc.SpawnMax);
      // The nearest player decides: a stop closer than SpawnMin to one player is not stocked, even
      // if another stands at a suitable distance.
      if (nearest < pc.SpawnMin || nearest > pc.SpawnMax) return;
      const double t = std::min(1.0, std::hypot(s.X - cx, s.Y - cy) / span);
      // Converted before subtracting, so extreme settings cannot overflow an integer. With
      // WaitCenter 6 and WaitEdge 2, a stop a quarter of the way out wants round(4 * 0.75) + 2 = 5
      // people.
      const double spread = static_cast<double>(r.WaitCenter) - static_cast<double>(r.WaitEdge);
      // Held within the walker limit, which bounds it anyway, so no conversion overflows.
      const double want = std::clamp(std::round(spread * (1 - t)) + static_cast<double>(r.WaitEdge), 0.0,
                                     static_cast<double>(std::max<std::int64_t>(0, pc.Max)));
      std::int64_t& n = count[k];
      while (static_cast<double>(n) < want) {
        if (static_cast<std::int64_t>(walkers.size()) >= pc.Max || !spawnAtStop(k, true)) break;
        ++n;
      }
    });
  }
}

void Server::setTaxi(const std::shared_ptr<session>& ss, bool on) {
  const carView* car = nullptr;
  if (last && !ss->onFoot && ss->avatar != 0) car = carIn(*last, ss->avatar);
  const std::int64_t busM = busModel(), taxiM = taxiModel();
  const bool onBus = car != nullptr && busM >= 0 && car->Model == busM;
  if (on && !onBus && (car == nullptr || taxiM < 0 || car->Model != taxiM)) {
    notify(ss, tr(ss.get(), std::string("You can go on duty only in a taxi or a bus")));
    // A refused request becomes a request for off, so a player on duty elsewhere goes off duty
    // too.
    on = false;
  }
  // Asking for the state already held changes nothing. Going off duty leaves any riders in place;
  // the next busTick clears them unpaid.
  if (on != (ss->bus.taxiCar != 0)) {
    ss->bus.taxiCar = 0;
    if (on) {
      ss->bus.taxiCar = ss->avatar;
      notify(ss,
             tr(ss.get(), std::string(onBus ? "On duty: stop at the bus stops" : "On duty: stop by someone hailing")));
    } else {
      notify(ss, tr(ss.get(), std::string("Off duty")));
    }
  }
  // Sent even when nothing changed, so the client's switch returns to the server's state after a
  // refusal.
  sendTaxi(ss);
}

void Server::sendTaxi(const std::shared_ptr<session>& ss) {
  kiv::city::CityReliable m;
  kiv::city::CityTaxi* t = m.mutable_taxi();
  const busSeat& b = ss->bus;
  t->set_on_duty(b.taxiCar != 0);
  t->set_passengers(static_cast<std::uint32_t>(b.riders.size()));
  const std::int64_t model = busModel();
  const carView* car = last && b.taxiCar != 0 ? carIn(*last, b.taxiCar) : nullptr;
  // Seats are set for a bus on duty that is in the latest view; for a taxi the field stays unset.
  // The test on model also guards the index into Models.
  if (car != nullptr && model >= 0 && car->Model == model)
    t->set_seats(static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(vehicles.Models[static_cast<std::size_t>(model)].Seats, 0, 4294967295)));
  sendReliable(clock->now(), ss, m);
}

}  // namespace city
