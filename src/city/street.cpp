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
      auto r = bank->Apply(ctx, ledger::Transfer(key("lost"), "money on the ground at restart", from, "sys:lost", *left));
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
    dropAt(ledger::Entry{key("drop"), "death", {{ledger::Cash(ss.player), -amount}, {ground(), amount}}, {}},
           d.X + 0.2, d.Y, amount);
    return;
  }
  if (!graph.Edges.empty() && !places.Hospitals.empty()) {
    foot.revive.push_back({tick + cfg.secondsToTicks(combat.RespawnTime), d.X, d.Y});
  }
  if (d.Wallet <= 0) return;
  dropAt(ledger::Entry{key("drop"), "pedestrian died", {{"sys:npc", -d.Wallet}, {ground(), d.Wallet}}, {}},
         d.X + 0.2, d.Y, d.Wallet);
}

void Server::pickUp(const city::world& w) {
  if (pickups.empty()) return;
  const double r = eco.PickupRadius;
  if (!(r >= 0)) return;  // reaches nothing
  // The pickups by cell; a reach wider than a few cells walks them all.
  const bool grid = r <= pickupGridReachMost;
  if (grid) {
    robs.pickAt.clear();
    robs.pickID.clear();
    for (const auto& [id, p] : pickups) {
      robs.pickAt.push_back({p.X, p.Y});
      robs.pickID.push_back(id);
    }
    robs.pickGrid.build(robs.pickAt, std::max(r, 1.0));
  }
  // Offers the take of every free pickup within reach of (x, y) to account to; done runs on success.
  auto take = [&](double x, double y, const std::string& to, const char* reason, auto done) {
    auto one = [&](std::uint32_t id, pickup& p) {
      if (p.busy || !(std::hypot(p.X - x, p.Y - y) <= r)) return;
      p.busy = true;
      payOnce(ledger::Entry{key("pick"), reason, {{ground(), -p.Amount}, {to, p.Amount}}, {}},
              [this, id = id, amount = p.Amount, done](const base::Result<void>& res) {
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
    if (!grid) {
      for (auto& [id, p] : pickups) one(id, p);
      return;
    }
    robs.pickGrid.each(x, y, r, [&](int i) {
      const std::uint32_t id = robs.pickID[static_cast<std::size_t>(i)];
      if (auto it = pickups.find(id); it != pickups.end()) one(id, it->second);
      return false;
    });
  };
  for (const traffic::Walker& k : w.people) {
    if (k.Vitals.Dead || k.Down > 0 || k.Officer) continue;
    take(k.X, k.Y, "sys:npc", "pedestrian picked up", [this, walker = k.ID](std::int64_t amount) {
      // A walker no longer in any zone gets nothing; its money stays in sys:npc.
      auto z = walkers.find(walker);
      if (z == walkers.end()) return;
      command c;
      c.wallet = walker;
      c.amount = amount;
      zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
    });
  }
  for (const personView& p : w.foot) {
    if (p.Vitals.Dead) continue;
    auto who = avatars.find(p.ID);
    if (who == avatars.end()) continue;
    // The player's cash comes from the money completion.
    take(p.State.X, p.State.Y, ledger::Cash(who->second->player), "picked up", [](std::int64_t) {});
  }
}

}  // namespace city
