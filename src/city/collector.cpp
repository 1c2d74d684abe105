/*
 * Moves the optional cash van one step per server tick: the run under way is aged first, and when
 * none is left a new one may start at a random spot. A run knows its van only by entity id, so the
 * car is looked up again each tick and its position copied into the run. A stop drops the bags
 * once and leaves the run in place, marked as dropped, while an arrival erases it at once. The job
 * steps only read that state, so a run that is gone means the chance to stop the van is over.
 */
#include "city/collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/file.h"
#include "city/server.h"
#include "ledger/entry.h"

namespace city {

namespace {

constexpr double bagRingBlocks = 1.2;      // bags lie on a ring of this radius round the van
// A guard job takes a missing run for an arrival, so a stopped run has to stay long enough for the
// job steps to see it.
constexpr double droppedKeptSeconds = 30;  // a stopped run stays known this long

std::int64_t moneyAt(const Collector& c, std::size_t i) { return i < c.Money.size() ? c.Money[i] : 0; }

// money[0] plus a uniform integer in 0 .. max(0, money[1] - money[0]), held in the 64-bit range.
std::int64_t drawMoney(const Collector& c, base::Pcg& rng) {
  const std::int64_t lo = moneyAt(c, 0), hi = moneyAt(c, 1);
  // The 128-bit difference cannot overflow, and the cap of one below the maximum leaves room for
  // the + 1 below. Bounds of 500 and 200 give span 0, so 500 is carried.
  const __int128 span =
      std::clamp<__int128>(static_cast<__int128>(hi) - lo, 0, std::numeric_limits<std::int64_t>::max() - 1);
  const __int128 v = static_cast<__int128>(lo) + rng.intn(static_cast<std::int64_t>(span) + 1);
  return static_cast<std::int64_t>(std::min<__int128>(v, std::numeric_limits<std::int64_t>::max()));
}

bool within(double x, double y, double cx, double cy, double r) {
  const double dx = x - cx, dy = y - cy;
  // Squaring would lose the sign: without the first test a radius of -5 would match like 5.
  return r >= 0 && dx * dx + dy * dy <= r * r;
}

}  // namespace

base::Result<std::optional<Collector>> LoadCollector(const std::string& path) {
  if (base::missing(path))
    return std::optional<Collector>{};
  Collector c;
  if (auto r = base::json::loadFile(path, "collector", c); !r) return base::fail(r.error());
  return std::optional<Collector>{std::move(c)};
}

std::vector<std::int64_t> bagAmounts(std::int64_t money, std::int64_t bags, std::int64_t maxMint) {
  std::int64_t n = bags > 0 ? bags : 1;
  // Rounds up without a sum that could overflow: 1050 dollars at maxMint 500 need 2 + 1 = 3 bags.
  if (maxMint > 0 && money > 0) n = std::max(n, money / maxMint + (money % maxMint != 0 ? 1 : 0));
  n = std::min(n, maxBags);
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  std::int64_t left = money;
  for (std::int64_t i = 0; i < n; ++i) {
    // Dividing what is left by the bags left spreads the remainder: 10 in 3 bags gives 10/3 = 3,
    // 7/2 = 3, 4/1 = 4.
    const std::int64_t a = left / (n - i);
    out.push_back(a);
    left -= a;
  }
  return out;
}

bool Server::collectorActive() const { return van.run && !van.run->dropped; }

void Server::collectorTick(const city::world& w, const std::vector<spotXY>& spots) {
  if (!van.collector || graph.Edges.empty()) return;
  const Collector& c = *van.collector;
  // 0 means not yet set, so a deadline that comes out as 0 is moved to 1.
  if (van.nextRun == 0) van.nextRun = std::max(1u, tick + cfg.secondsToTicks(c.First));
  if (van.run) {
    collectorRun& run = *van.run;
    const carView* car = carIn(w, run.car);
    if (car != nullptr) run.x = car->State.X, run.y = car->State.Y;
    if (run.dropped) {
      if (tick >= run.until) van.run.reset();
    } else if (car == nullptr || tick >= run.until) {
      // Arrival is tested before the stop, so a van wrecked on its last tick still arrives and
      // drops nothing.
      van.run.reset();
      tellAll("The cash van reached the bank");
    } else {
      double most = 0;
      if (car->Model >= 0 && static_cast<std::size_t>(car->Model) < vehicles.Models.size())
        most = vehicles.Models[static_cast<std::size_t>(car->Model)].Durability;
      // With durability 200 and a stop share of 0.25 the van stops at 50 or less. A player taking
      // the wheel removes the id from npcs.npc, which also counts.
      if (!npcs.npc.contains(run.car) || car->Wreck || car->State.Durability <= most * c.StopShare) {
        run.dropped = true;
        run.until = tick + cfg.secondsToTicks(droppedKeptSeconds);
        dropBags(run);
      }
    }
  }
  if (van.run || tick < van.nextRun || spots.empty()) return;
  const std::int64_t model = modelIndex(c.Model);
  if (model < 0) return;
  // Set before the spawn is tried, so a failed spawn waits a whole interval instead of trying
  // again next tick.
  van.nextRun = std::max(1u, tick + cfg.secondsToTicks(c.Every));
  const spotXY& p = spots[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(spots.size())))];
  const nearestFn nearest = [&spots](double x, double y) {
    double best = std::numeric_limits<double>::infinity();
    for (const spotXY& s : spots) best = std::min(best, std::hypot(s.X - x, s.Y - y));
    return best;
  };
  const std::uint32_t id = spawnNPCModel({p.X, p.Y}, nearest, model);
  if (id == 0) return;
  npcs.npcRiders.erase(id);  // a van carries money, not passengers
  van.run = collectorRun{.car = id, .money = drawMoney(c, rng), .until = tick + cfg.secondsToTicks(c.Drive)};
  tellAll("A cash van is crossing the city. Gang phones have a job to stop it, bank branches — to guard it");
}

void Server::dropBags(const collectorRun& run) {
  const std::vector<std::int64_t> bags = bagAmounts(run.money, van.collector->Bags, eco.MaxMint);
  const double n = static_cast<double>(bags.size());
  for (std::size_t i = 0; i < bags.size(); ++i) {
    const std::int64_t a = bags[i];
    if (a < 1) continue;  // an empty bag is no entry; a negative one would take from its finder
    const double angle = static_cast<double>(i) * 2 * std::numbers::pi / n;
    dropAt(ledger::Entry{key("bag"), "collector bag", {{"sys:collector", -a}, {ground(), a}}, {}},
           run.x + bagRingBlocks * std::cos(angle), run.y + bagRingBlocks * std::sin(angle), a);
  }
}

// Matching by car keeps a job of an earlier run from following a later van. The pointer is good
// only until van.run is reset.
const collectorRun* Server::runOf(const city::job& j) const {
  return van.run && van.run->car == j.car ? &*van.run : nullptr;
}

void Server::followVan(city::job& j, const collectorRun& run) {
  if (run.x == j.tx && run.y == j.ty) return;
  j.tx = run.x;
  j.ty = run.y;
  ++j.sentStamp;
}

void Server::workCollector(const std::shared_ptr<session>& ss, city::job& j, double x, double y) {
  const session* me = ss.get();
  const collectorRun* run = runOf(j);
  if (run == nullptr) {
    endJob(ss, tr(me, std::string("The cash van got away (or was stopped without you) — job failed")));
    return;
  }
  followVan(j, *run);
  if (run->dropped && within(x, y, run->x, run->y, jobs.SpawnRadius))
    payJob(ss, j, j.pay, tr(me, std::string("bags on the ground — pick them up")));
}

void Server::workGuard(const std::shared_ptr<session>& ss, city::job& j, double x, double y) {
  const session* me = ss.get();
  const collectorRun* run = runOf(j);
  if (run == nullptr) {
    if (j.near) {
      const double bonus = j.kind != nullptr ? j.kind->Bonus : 0;
      payJob(ss, j, dollars(static_cast<double>(j.pay) + bonus), tr(me, std::string("the cash van made it")));
    } else {
      endJob(ss, tr(me, std::string("The cash van made it, but you weren't near — no pay for guarding")));
    }
  } else if (run->dropped) {
    if (j.near)
      payJob(ss, j, j.pay, tr(me, std::string("the cash van was stopped")));
    else
      endJob(ss, tr(me, std::string("The cash van was stopped without you — no pay for guarding")));
  } else {
    // Overwritten on every step of the drive, so what counts at the end is whether the guard was
    // near at the last step, not earlier.
    j.near = within(x, y, run->x, run->y, van.collector->GuardRadius);
    followVan(j, *run);
  }
}

}  // namespace city
