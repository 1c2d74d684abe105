/*
 * Matches hailing pedestrians with taxis, carries a player's fare from pickup to pay, and tops up
 * the hailers around free taxis. taxiTick lists and grids the tick's hailers, serves players'
 * taxis, then NPC taxis, and at the traffic interval calls newHailers, which reads the same lists.
 * The gone marks link these stages: a pedestrian taken by one is passed over by the next. A
 * picked-up fare lives on as the session's job, which pickUpFare fills in and workRide checks
 * until it fails or pays.
 */
#include "city/taxi.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "city/server.h"
#include "ledger/entry.h"

namespace city {

namespace {

// Null for an index outside the model table, -1 included; workRide then falls back to a durability
// of 1.
const sim::CarParams* paramsOf(const sim::Vehicles& v, std::int64_t m) {
  if (m < 0 || static_cast<std::size_t>(m) >= v.Models.size()) return nullptr;
  return &v.Models[static_cast<std::size_t>(m)];
}

// Squared distances against radii, for the loops over many pedestrians: a radius that is
// negative or not a number holds nothing, as the distance test it stands for would.
double dist2(double dx, double dy) { return dx * dx + dy * dy; }
// The edge counts here and not in inside: at radius 10 a squared distance of 100 is within but not
// inside. Without the sign test a radius of -10 would square to 100 and hold things.
bool within(double q, double r) { return r >= 0 && q <= r * r; }
bool inside(double q, double r) { return r > 0 && q < r * r; }
// d >= min for d = sqrt(q): always for a minimum at or below 0, never for NaN.
bool beyond(double q, double min) { return min <= 0 || (min > 0 && q >= min * min); }

}  // namespace

std::int64_t Server::taxiModel() const { return jobs.Taxi ? modelIndex(jobs.Taxi->Model) : -1; }

// The taxi step

void Server::taxiTick(const city::world& w) {
  const std::int64_t model = taxiModel();
  // Without a taxi block taxiModel gives -1, so this return also guards the dereference of
  // jobs.Taxi below.
  if (model == -1) return;
  const TaxiRules& r = *jobs.Taxi;
  taxiState& st = taxis;
  st.hailing.clear();
  st.hailAt.clear();
  for (std::size_t i = 0; i < w.people.size(); ++i)
    if (w.people[i].Hail > 0) {
      st.hailing.push_back(i);
      st.hailAt.push_back({w.people[i].X, w.people[i].Y});
    }
  st.hailGrid.build(st.hailAt, hailCellBlocks);
  st.gone.assign(st.hailing.size(), 0);
  // The hailing entry of a walker, or -1 when it is not hailing (any more).
  auto hailingOf = [&](std::uint32_t id) -> std::ptrdiff_t {
    const found f = w.find(id);
    if (!f.ok || f.kind != viewKind::people) return -1;
    // Binary search works because hailing was filled in ascending order of position in w.people.
    auto it = std::lower_bound(st.hailing.begin(), st.hailing.end(), f.pos);
    if (it == st.hailing.end() || *it != f.pos) return -1;
    const std::ptrdiff_t k = it - st.hailing.begin();
    return st.gone[static_cast<std::size_t>(k)] != 0 ? -1 : k;
  };

  // At least one tick, so a pickup time of 0 still needs one tick of standing by. With 30 ticks
  // the fare gets in on the 30th tick in a row beside the same hailer.
  const std::uint32_t pickupTicks = std::max<std::uint32_t>(1, cfg.secondsToTicks(r.PickupTime));
  // Off duty and with no hailer in sight, a session has nothing here to do or to clear.
  inJoinOrder(st.order, [](const session& s) {
    return s.welcomed && (s.bus.taxiCar != 0 || s.taxi.hailer != 0 || s.taxi.hailWait != 0);
  });
  for (const auto& ss : st.order) {
    if (!connected(ss)) continue;
    taxiSeat& seat = ss->taxi;
    std::uint32_t& duty = ss->bus.taxiCar;
    // Duty belongs to the car it was switched on in: once the player's avatar is something else,
    // duty ends and the client is told.
    if (duty != 0 && duty != ss->avatar) {
      duty = 0;
      sendTaxi(ss);
    }
    // A running job or a wanted level resets the wait, so standing time gathered earlier does not
    // count afterwards.
    if (duty == 0 || ss->jobs.job || ss->wanted.level > 0) {
      seat.hailer = seat.hailWait = 0;
      continue;
    }
    const carView* car = carIn(w, duty);
    if (car == nullptr || car->Model != model) continue;  // a bus on duty is served by the bus step
    const double cx = car->State.X, cy = car->State.Y;
    int best = -1;
    double bestQ = INFINITY;
    st.hailGrid.each(cx, cy, r.PickupRadius, [&](int k) {
      if (st.gone[static_cast<std::size_t>(k)] != 0) return false;
      const Point& p = st.hailAt[static_cast<std::size_t>(k)];
      // Keeps the nearest hailer not yet taken; on equal distances the first one visited stays.
      if (const double q = dist2(p.X - cx, p.Y - cy); within(q, r.PickupRadius) && q < bestQ) best = k, bestQ = q;
      return false;
    });
    // Negating the comparison makes a speed that is not a number count as too fast. Rolling off or
    // losing the hailer restarts the wait from 0.
    if (best < 0 || !(std::hypot(car->State.VX, car->State.VY) <= r.PickupSpeed)) {
      seat.hailer = seat.hailWait = 0;
      continue;
    }
    const std::uint32_t id = w.people[st.hailing[static_cast<std::size_t>(best)]].ID;
    // The wait belongs to one pedestrian: when another becomes the nearest, counting starts again.
    if (id != seat.hailer) {
      seat.hailer = id;
      seat.hailWait = 0;
    }
    if (++seat.hailWait < pickupTicks) continue;
    pickUpFare(ss, *car, id);
    // Marked whether or not pickUpFare gave a job, so a second taxi beside the same hailer cannot
    // serve it in this tick.
    st.gone[static_cast<std::size_t>(best)] = 1;
    seat.hailer = seat.hailWait = 0;
  }
  st.order.clear();  // no session is held beyond the step

  // NPC taxis: each hailer gets one chance with every NPC taxi passing it.
  const std::uint32_t haltTicks = cfg.secondsToTicks(r.NPCStopTime);
  for (const carView& car : w.cars) {
    if (car.Model != model || !npcs.npc.contains(car.ID)) continue;
    st.candidates.clear();
    st.hailGrid.each(car.State.X, car.State.Y, r.NPCStopRadius, [&](int k) {
      st.candidates.push_back(k);
      return false;
    });
    // The loop below draws random numbers, so the candidate order decides which hailer gets which
    // draw; sorting makes it independent of how the grid visits its cells.
    std::sort(st.candidates.begin(), st.candidates.end());  // world order
    for (int k : st.candidates) {
      const auto i = static_cast<std::size_t>(k);
      const traffic::Walker& p = w.people[st.hailing[i]];
      if (st.gone[i] != 0 || st.taxiSeen.contains(p.ID)) continue;
      if (!within(dist2(p.X - car.State.X, p.Y - car.State.Y), r.NPCStopRadius)) continue;
      // Marked before the draw and by walker alone: the first NPC taxi in range uses up the
      // chance, and a failed draw is not repeated with the next taxi while the walker keeps
      // hailing.
      st.taxiSeen.insert(p.ID);
      if (!(rng.uniform() < r.NPCStopShare)) continue;
      if (auto z = entZone.find(car.ID); z != entZone.end()) {
        command c;
        c.yield = car.ID;
        c.yieldFor = r.NPCStopTime;
        zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
      }
      // With a halt of 0 ticks the stop is already due in the pass below, within this same tick.
      st.taxiStops.push_back({p.ID, car.ID, tick + haltTicks});
    }
  }
  // Settles the halts that have run out. The signed difference survives the counter's wrap: a halt
  // due at tick 4 seen at tick 4294967290 gives -10, so it waits ten more ticks.
  std::erase_if(st.taxiStops, [&](const taxiStop& h) {
    if (static_cast<std::int32_t>(tick - h.tick) < 0) return false;  // not due yet, in tick arithmetic that wraps
    const std::ptrdiff_t k = hailingOf(h.walker);
    const carView* car = carIn(w, h.car);
    if (k >= 0 && car != nullptr) {
      const Point& p = st.hailAt[static_cast<std::size_t>(k)];
      // Half a radius of slack allows for movement during the halt: a hailer chosen within 10 is
      // still taken at 15. Farther off, or with walker or car gone, the halt just lapses.
      if (std::hypot(p.X - car->State.X, p.Y - car->State.Y) <= 1.5 * r.NPCStopRadius) {
        dropPedestrian(h.walker);
        st.gone[static_cast<std::size_t>(k)] = 1;
      }
    }
    return true;
  });
  // Forgetting walkers that no longer hail keeps the set small and gives them a new chance if they
  // hail again.
  std::erase_if(st.taxiSeen, [&](std::uint32_t id) { return hailingOf(id) < 0; });

  // The first test also keeps the remainder from dividing by zero.
  if (cfg.Traffic.EveryTicks >= 1 && tick % static_cast<std::uint64_t>(cfg.Traffic.EveryTicks) == 0)
    newHailers(w, model);
}

// Tops up the hailers around each free taxi to the configured number. It needs the hailing and
// gone lists of the same tick, so it runs at the end of taxiTick, which has also made sure that
// jobs.Taxi is set.
void Server::newHailers(const city::world& w, std::int64_t model) {
  const TaxiRules& r = *jobs.Taxi;
  taxiState& st = taxis;
  st.peopleAt.clear();
  for (const traffic::Walker& p : w.people) st.peopleAt.push_back({p.X, p.Y});
  st.peopleGrid.build(st.peopleAt, hailCellBlocks);
  // Known hailers: the tick's hailing pedestrians still about, and those asked to hail below.
  st.hails.assign(w.people.size(), 0);
  for (std::size_t k = 0; k < st.hailing.size(); ++k)
    if (st.gone[k] == 0) st.hails[st.hailing[k]] = 1;

  // A car with a player's session is free only while that player drives it on duty, without a job
  // and not wanted; other cars must be NPC cars.
  auto free = [&](const carView& car) {
    auto a = avatars.find(car.ID);
    if (a == avatars.end()) return npcs.npc.contains(car.ID);
    const session& ss = *a->second;
    return ss.avatar == car.ID && ss.bus.taxiCar == car.ID && !ss.jobs.job && ss.wanted.level <= 0;
  };
  // A negative setting becomes 0, and then the count always suffices and nobody is asked.
  const auto want = std::max<std::int64_t>(r.Hailers, 0);
  for (const carView& car : w.cars) {
    if (car.Model != model || !free(car)) continue;
    const double cx = car.State.X, cy = car.State.Y;
    // One pass over the pedestrians around: the known hailers strictly within hail_radius are
    // counted, the others that may start hailing are the candidates.
    std::int64_t n = 0;
    st.candidates.clear();
    st.peopleGrid.each(cx, cy, r.HailRadius, [&](int i) {
      const traffic::Walker& p = w.people[static_cast<std::size_t>(i)];
      const double q = dist2(p.X - cx, p.Y - cy);
      if (st.hails[static_cast<std::size_t>(i)] != 0) {
        n += inside(q, r.HailRadius);
        return false;
      }
      if (!(beyond(q, r.HailMinDist) && within(q, r.HailRadius))) return false;
      if (p.Vitals.Dead || p.Down > 0 || p.Flee > 0 || p.Fight > 0 || p.Officer || p.Criminal || !p.Gang.empty())
        return false;
      // Taxi and pedestrian must be on the same side of level 0.5: 0 and 0.4 match, 0.4 and 1 do
      // not.
      if ((p.Level > 0.5) != (car.State.Level > 0.5)) return false;
      st.candidates.push_back(i);
      return false;
    });
    if (n >= want) continue;
    std::sort(st.candidates.begin(), st.candidates.end());  // world order
    // Draws without putting back, so nobody is asked twice and the loop ends when the candidates
    // run out. With 3 wanted, 1 known and 5 candidates, two are drawn.
    while (n < want && !st.candidates.empty()) {
      const auto pick = static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(st.candidates.size())));
      const auto i = static_cast<std::size_t>(st.candidates[pick]);
      st.candidates.erase(st.candidates.begin() + static_cast<std::ptrdiff_t>(pick));
      const traffic::Walker& p = w.people[i];
      if (auto z = walkers.find(p.ID); z != walkers.end()) {
        command c;
        c.hail = p.ID;
        c.hailFor = r.HailTime;
        zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
        // The view does not show the new hail yet; this mark lets the next taxi in the loop count
        // the pedestrian instead of asking again.
        st.hails[i] = 1;
      }
      ++n;
    }
  }
}

// Fares

void Server::pickUpFare(const std::shared_ptr<session>& ss, const carView& car, std::uint32_t walker) {
  // Nothing is touched before this check, so a player who has used up the hour's work leaves the
  // pedestrian standing.
  if (workLeft(ss->player) <= 0) {
    notify(ss, tr(ss.get(), std::string("Enough for this hour: passengers won't get in")));
    return;
  }
  const JobKind* kind = nullptr;
  for (const JobKind& k : jobs.Jobs)
    if (k.ID == jobs.Taxi->Job) kind = &k;
  if (kind == nullptr) return;
  giveJob(ss, *kind, "", car.State.X, car.State.Y, false);
  // The pedestrian is removed only once a job exists; otherwise it would vanish without a ride.
  if (!ss->jobs.job) return;
  dropPedestrian(walker);
  city::job& j = *ss->jobs.job;
  j.car = car.ID;
  // Start tick, durability and straight-line distance are the baseline from which workRide works
  // out damage and tip.
  j.started = tick;
  j.startDur = car.State.Durability;
  j.dist = std::hypot(j.tx - car.State.X, j.ty - car.State.Y);
}

void Server::letOut(const carView& car) {
  // The passenger is a pedestrian again only while the city has room for one more, as riders
  // getting off a bus beyond the people limit vanish.
  if (static_cast<std::int64_t>(walkers.size()) < cfg.People.Max) ejectDriver(car, false);
}

void Server::fareLeaves(const session& ss) {
  const auto& j = ss.jobs.job;
  // A tutorial job has no kind, hence the null test before Goal is read. The job itself is left
  // for the caller to end.
  if (!j || j->kind == nullptr || j->kind->Goal != "taxi" || !last) return;
  if (const carView* car = carIn(*last, j->car)) letOut(*car);
}

void Server::workRide(const std::shared_ptr<session>& ss, const city::world& w, double speed) {
  const city::job& j = *ss->jobs.job;
  const session* me = ss.get();
  const carView* car = carIn(w, j.car);
  const char* failed = nullptr;
  // A missing car is tested first because later steps read it; the police reason outranks a passed
  // deadline, and a deadline of 0 means none.
  if (car == nullptr || ss->onFoot || ss->avatar != j.car) {
    failed = "The passenger left without paying";
  } else if (ss->wanted.level <= 0) {
    if (j.deadline != 0 && tick >= j.deadline) failed = "The passenger got tired of waiting and left";
  } else {
    failed = "The passenger got scared of the police and ran";
  }
  if (failed != nullptr) {
    if (car != nullptr) letOut(*car);
    endJob(ss, tr(me, std::string(failed)));
    return;
  }
  const TaxiRules& r = *jobs.Taxi;
  // The ride goes on until the car is within one and a half target radii and slow enough; a target
  // radius of 8 accepts 12.
  if (!(std::hypot(car->State.X - j.tx, car->State.Y - j.ty) <= 1.5 * jobs.TargetRadius) || speed > jobs.TargetMaxSpeed)
    return;
  const sim::CarParams* p = paramsOf(vehicles, car->Model);
  // Damage is the durability lost on this ride as a share of the model's full durability. From 180
  // down to 130 of 200 is 0.25; with a penalty of 2 the factor is 0.5, and a fare of 100 pays 50.
  // A repair on the way counts as no damage.
  const double damage = std::max(0.0, j.startDur - car->State.Durability) / std::max(p ? p->Durability : 0, 1.0);
  const double factor = std::max(0.0, 1 - r.DamagePenalty * damage);
  const double secs =
      static_cast<double>(tick - j.started) / static_cast<double>(std::max<std::int64_t>(cfg.TickRate, 1));
  const double pay = static_cast<double>(j.pay);
  // The tip needs an undamaged ride and an average speed over the straight line, so detours lower
  // it: 400 in 40 seconds counts as 10. The test for secs comes first to avoid dividing by zero.
  const double tip = secs > 0 && j.dist / secs >= r.TipSpeed && damage == 0 ? r.TipShare * pay : 0;
  const std::int64_t granted = workPay(ss->player, "taxi", dollars(factor * pay + tip));
  // The passenger gets out before the grant is looked at, so paid and unpaid rides both free the
  // seat.
  letOut(*car);
  if (granted <= 0) {
    endJob(ss, tr(me, std::string("The passenger got out: nobody pays for a ride like that")));
    return;
  }
  std::string notice = f(me, "Arrived! Fare $%d", granted);
  if (tip > 0) notice += f(me, " (tips $%d)", dollars(tip));
  endJob(ss, "");
  // Copied because the answer may come after the session or the tick has moved on.
  const std::string player = ss->player;
  const std::uint32_t at = tick;
  std::vector<ledger::Posting> postings{{"sys:jobs", -granted}, {ledger::Cash(player), granted}};
  payOnce(ledger::Entry{key("taxi"), "taxi fare", std::move(postings), {}},
          [this, ss, notice, player, at, granted](const base::Result<void>& res) {
            // The refusal is handled before the connection test, so the earning is taken back for
            // a player who has left as well.
            if (!res) workRefused(player, "taxi", at, granted);
            if (!connected(ss)) return;  // the money is theirs; nobody to tell
            if (!res) {
              notify(ss, tr(ss.get(), std::string("That didn't work, try again")));
              return;
            }
            notify(ss, notice);
            legalWork(ss, granted);
          });
}

}  // namespace city
