// Money on the street: what the dead drop and whoever walks over it takes. Every move is one
// ledger entry through payOnce; a pickup appears only once its drop is applied and goes only
// once its take is, and while a take is in flight nobody else can take it.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "city/server.h"

namespace city {

namespace {
// The widest take reach served by the grid of pickups.
constexpr double pickupGridReachMost = 64;
}  // namespace

std::string Server::ground() const { return ledger::Ground(world.ID); }

void Server::dropAt(ledger::Entry e, double x, double y, std::int64_t amount) {
  payOnce(std::move(e), [this, x, y, amount](const base::Result<void>& r) {
    if (!r) return;  // the money stays with its owner
    const std::uint32_t id = newID();
    pickups[id] = pickup{id, x, y, amount, false};
  });
}

void Server::sweepGround() {
  work->offer([this, from = ground()](const ledger::Context& ctx) -> Completion {
    base::Result<std::int64_t> left = bank->Balance(ctx, from);
    std::optional<base::Error> err;
    if (!left) {
      err = left.error();
    } else if (*left > 0) {
      auto r =
          bank->Apply(ctx, ledger::Transfer(key("lost"), "money on the ground at restart", from, "sys:lost", *left));
      if (!r) err = r.error();
    }
    if (!err) return {};
    return [this, e = *err] { log.error("sweep ground money", {{"err", e}}); };
  });
}

void Server::dropMoney(const death& d) {
  if (d.Player) {
    auto who = avatars.find(d.ID);
    if (who == avatars.end()) return;
    const session& ss = *who->second;
    if (ss.cash <= eco.ProtectedCash) return;
    const std::int64_t amount = ss.cash - eco.ProtectedCash;
    dropAt(ledger::Entry{key("drop"), "death", {{ledger::Cash(ss.player), -amount}, {ground(), amount}}, {}}, d.X + 0.2,
           d.Y, amount);
    return;
  }
  if (!graph.Edges.empty() && !places.Hospitals.empty()) {
    foot.revive.push_back({tick + cfg.secondsToTicks(combat.RespawnTime), d.X, d.Y, tick});
  }
  if (d.Wallet <= 0) return;
  dropAt(ledger::Entry{key("drop"), "pedestrian died", {{"sys:npc", -d.Wallet}, {ground(), d.Wallet}}, {}}, d.X + 0.2,
         d.Y, d.Wallet);
}

void Server::pickUp(const city::world& w) {
  if (pickups.empty()) return;
  const double r = eco.PickupRadius;
  if (!(r >= 0)) return;  // reaches nothing
  // The takers are served in order, pedestrians first (numbered 0 ..), then players on foot:
  // each takes every pickup still free within reach.
  const std::size_t nPeople = w.people.size(), nFoot = w.foot.size();
  auto takes = [&](std::size_t taker) {
    if (taker < nPeople) {
      const traffic::Walker& k = w.people[taker];
      return !(k.Vitals.Dead || k.Down > 0 || k.Officer);
    }
    return !w.foot[taker - nPeople].Vitals.Dead;
  };
  auto reaches = [&](std::size_t taker, const pickup& p) {
    const double x = taker < nPeople ? w.people[taker].X : w.foot[taker - nPeople].State.X;
    const double y = taker < nPeople ? w.people[taker].Y : w.foot[taker - nPeople].State.Y;
    return std::hypot(p.X - x, p.Y - y) <= r;
  };
  // The (taker, pickup) pairs within reach, in the takers' order: from the grid of the view
  // around each free pickup, or by the plain scan for a reach wider than its cells serve.
  auto& pairs = robs.takes;
  pairs.clear();
  if (r <= pickupGridReachMost) {
    gridView(w, r);
    for (const auto& [id, p] : pickups) {
      if (p.busy) continue;
      robs.grid.each(p.X, p.Y, r, [&, id = id, &p = p](int at) {
        const auto i = static_cast<std::size_t>(at);
        const std::size_t taker = i < nFoot ? nPeople + i : i - nFoot;
        if (takes(taker) && reaches(taker, p)) pairs.emplace_back(taker, id);
        return false;
      });
    }
    std::sort(pairs.begin(), pairs.end());
  } else {
    for (std::size_t taker = 0; taker < nPeople + nFoot; ++taker)
      if (takes(taker))
        for (const auto& [id, p] : pickups)
          if (reaches(taker, p)) pairs.emplace_back(taker, id);
  }
  // Offers the take of pickup id to account to; done runs on success.
  auto take = [&](std::uint32_t id, pickup& p, const std::string& to, const char* reason, auto done) {
    p.busy = true;
    payOnce(ledger::Entry{key("pick"), reason, {{ground(), -p.Amount}, {to, p.Amount}}, {}},
            [this, id, amount = p.Amount, done](const base::Result<void>& res) {
              auto it = pickups.find(id);
              if (it == pickups.end()) return;
              if (!res) {
                it->second.busy = false;  // left for the next taker
                return;
              }
              pickups.erase(it);
              ids.erase(id);
              done(amount);
            });
  };
  for (const auto& [taker, id] : pairs) {
    auto it = pickups.find(id);
    if (it == pickups.end() || it->second.busy) continue;
    if (taker < nPeople) {
      take(id, it->second, "sys:npc", "pedestrian picked up", [this, walker = w.people[taker].ID](std::int64_t amount) {
        // A walker no longer in any zone gets nothing; its money stays in sys:npc.
        command c;
        c.wallet = walker;
        c.amount = amount;
        toWalker(walker, std::move(c));
      });
      continue;
    }
    auto who = avatars.find(w.foot[taker - nPeople].ID);
    if (who == avatars.end()) continue;
    // The player's cash comes from the money completion.
    take(id, it->second, ledger::Cash(who->second->player), "picked up", [](std::int64_t) {});
  }
}

}  // namespace city
