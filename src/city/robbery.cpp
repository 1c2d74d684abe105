// Robberies: the tick step, the target searches and the payout (robbery.h).
#include <algorithm>
#include <cmath>
#include <utility>

#include "city/server.h"

namespace city {

namespace {

// The one distance both target searches measure, so the grid's pick and the plain scan's agree.
double robDist(double x0, double y0, double x1, double y1) { return std::hypot(x1 - x0, y1 - y0); }

// A reach the grid of robbers serves; beyond it (or not a number) the plain scan runs.
constexpr double gridReachMost = 64;

}  // namespace

// The bound shrinks to each accepted distance, and "at most" lets a later equal candidate replace
// an earlier one: a person and a walker both at 1.5 give the walker. robTargets has to keep the
// same tie rule.
Server::robTarget Server::robbable(const personView& me, const city::world& w) const {
  double best = eco.RobReach;
  robTarget t;
  for (const personView& p : w.foot) {
    if (p.ID == me.ID || p.Vitals.Dead) continue;
    const double d = robDist(me.State.X, me.State.Y, p.State.X, p.State.Y);
    if (!(d <= best)) continue;
    auto who = avatars.find(p.ID);
    // Someone on foot without a session gets a null victim and a wallet of 0, and is then robbed
    // like a pedestrian.
    t = {p.ID, who == avatars.end() ? nullptr : who->second, 0, p.State.Down > 0, true};
    best = d;
  }
  for (const traffic::Walker& k : w.people) {
    if (k.Vitals.Dead) continue;
    const double d = robDist(me.State.X, me.State.Y, k.X, k.Y);
    if (!(d <= best)) continue;
    t = {k.ID, nullptr, k.Wallet, k.Down > 0, true};
    best = d;
  }
  return t;
}

// The wider reach keeps a running robbery from breaking at the edge: with a reach of 2, a target
// at 2.3 could not be chosen but is still held. The wallet is read afresh, so the payout uses its
// content at completion, not at the start.
Server::robStill Server::stillRobbable(const personView& me, std::uint32_t target, const city::world& w) const {
  const double reach = robHoldShare * eco.RobReach;
  const found f = w.find(target);
  if (!f.ok) return {};
  if (f.kind == viewKind::foot) {
    const personView& p = w.foot[f.pos];
    return {0, !p.Vitals.Dead && robDist(me.State.X, me.State.Y, p.State.X, p.State.Y) <= reach};
  }
  if (f.kind == viewKind::people) {
    const traffic::Walker& k = w.people[f.pos];
    return {k.Wallet, !k.Vitals.Dead && robDist(me.State.X, me.State.Y, k.X, k.Y) <= reach};
  }
  // A target that is now neither on foot nor a pedestrian cannot be held any longer.
  return {};
}

void Server::robTargets(const city::world& w) {
  auto& st = robs.starters;
  if (st.empty()) return;
  const double reach = eco.RobReach;
  // Written so that a reach that is negative or not a number also takes the plain scan.
  if (!(reach >= 0 && reach <= gridReachMost)) {
    for (robState::starter& s : st) {
      const robTarget t = robbable(w.foot[s.me], w);
      s.found = t.found;
      s.target = t.target;
      s.wallet = t.wallet;
      s.lying = t.lying;
      // Here the flag also covers a person on foot without a session, whom the grid path below
      // does not mark. robberies ends with no victim session either way.
      s.walker = t.found && t.victim == nullptr;
    }
    return;
  }
  // The candidates near each robber from a grid of the view: of those within reach the
  // nearest, of equals the latest in the view's order (persons on foot, then walkers), as
  // the plain scan's "distance <= best" keeps it.
  gridView(w, reach);
  // Grid indices below nFoot are persons on foot, the rest walkers: with 3 persons, index 5 is
  // people[2].
  const std::size_t nFoot = w.foot.size();
  for (robState::starter& s : st) {
    const personView& me = w.foot[s.me];
    std::size_t bestAt = 0;
    robs.grid.each(me.State.X, me.State.Y, reach, [&](int at) {
      const auto i = static_cast<std::size_t>(at);
      const bool walker = i >= nFoot;
      if (walker ? w.people[i - nFoot].Vitals.Dead : (w.foot[i].Vitals.Dead || w.foot[i].ID == me.ID)) return false;
      const Point& c = robs.at[i];
      const double d = robDist(me.State.X, me.State.Y, c.X, c.Y);
      // Equal distances are settled by the higher index, so the order in which the grid visits
      // points does not matter.
      if (!(d <= reach) || (s.found && (d > s.best || (d == s.best && i < bestAt)))) return false;
      s.found = true;
      s.best = d;
      bestAt = i;
      s.walker = walker;
      if (walker) {
        const traffic::Walker& k = w.people[i - nFoot];
        s.target = k.ID, s.wallet = k.Wallet, s.lying = k.Down > 0;
      } else {
        s.target = w.foot[i].ID, s.wallet = 0, s.lying = w.foot[i].State.Down > 0;
      }
      return false;
    });
  }
}

// The order of the two loops is a contract with robTargets, which splits the indices at the number
// of persons on foot.
void Server::gridView(const city::world& w, double reach) {
  robs.at.clear();
  for (const personView& p : w.foot) robs.at.push_back({p.State.X, p.State.Y});
  for (const traffic::Walker& k : w.people) robs.at.push_back({k.X, k.Y});
  robs.grid.build(robs.at, scanCellBlocks(reach, world.Width, world.Height));
}

// The command waits in the inbox of the zone that holds the walker. An id no longer in the table
// is dropped silently.
void Server::toWalker(std::uint32_t id, command c) {
  auto z = walkers.find(id);
  if (z == walkers.end()) return;
  zones[static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
}

void Server::breakRobbery(robSeat& seat, std::uint32_t foe) {
  // The seat must hold a robbery. It is copied first because the reset destroys it, while the
  // target is still needed to scare the pedestrian.
  const robbery r = *seat.rob;
  seat.rob.reset();
  if (!r.targetIsNPC) return;
  command c;
  c.scare = r.target;
  c.foe = foe;
  toWalker(r.target, std::move(c));
}

// One tick: clear the old marks, break off robbers without a body, find targets for the new ones,
// then start, continue or complete in the order of the view. A robbery started here is first
// checked on the next step.
void Server::robberies(const city::world& w) {
  // The list names exactly the sessions marked last time, so the marks go without a walk over all
  // sessions.
  for (const auto& ss : robs.robbed) ss->robs.robbedNow = false;
  robs.robbed.clear();
  if (robs.robbers > 0) {
    robs.robbers = 0;
    for (const auto& ss : sessions) {
      if (!ss->robs.rob) continue;
      // A robber that left its body (into a car, the metro) breaks off: a robbery kept for a
      // body that is gone would show in the own block and go on when the player is back on foot.
      if (const found f = w.find(ss->avatar); !f.ok || f.kind != viewKind::foot) breakRobbery(ss->robs, ss->avatar);
      // Counted anew here and raised on each start, but not lowered when one ends below. The count
      // may thus be too high until the next step, but not too low, which would skip the check for
      // lost bodies.
      robs.robbers += ss->robs.rob.has_value();
    }
  }
  robs.starters.clear();
  for (std::size_t i = 0; i < w.foot.size(); ++i) {
    const personView& p = w.foot[i];
    auto who = avatars.find(p.ID);
    if (who == avatars.end() || who->second->robs.rob) continue;
    if (p.Holding && !p.Vitals.Dead && !(p.State.Down > 0)) robs.starters.push_back({i});
  }
  robTargets(w);

  std::size_t next = 0;  // the starters, in the view's order
  for (std::size_t i = 0; i < w.foot.size(); ++i) {
    const personView& me = w.foot[i];
    auto who = avatars.find(me.ID);
    if (who == avatars.end()) continue;
    const std::shared_ptr<session> ss = who->second;
    robSeat& seat = ss->robs;
    if (!seat.rob) {
      // Starters were collected in the same ascending order, so one cursor moving along with i is
      // enough.
      if (next >= robs.starters.size() || robs.starters[next].me != i) continue;
      // The cursor advances even if no target was found; otherwise every later starter would fail
      // to match.
      const robState::starter& s = robs.starters[next++];
      if (!s.found) continue;
      std::shared_ptr<session> victim;
      if (!s.walker) {
        auto v = avatars.find(s.target);
        if (v != avatars.end()) victim = v->second;
      }
      if (victim != nullptr) {
        auto imm = robs.robbedAt.find(victim->player);
        // An immune nearest victim stops the start altogether; the next nearest is not tried.
        if (imm != robs.robbedAt.end() && tickBefore(tick, imm->second.from, imm->second.until)) continue;
      }
      const double t = s.lying ? eco.RobTimeDown : eco.RobTime;
      // The end tick may wrap: start 4294967290 plus 10 ticks gives 4, and the unsigned difference
      // is still 10. The health stored here is the mark that later damage is measured against.
      seat.rob = robbery{s.target, tick, tick + cfg.secondsToTicks(t), me.Vitals.Health, victim, victim == nullptr};
      ++robs.robbers;
      if (victim == nullptr) {
        command c;
        c.freeze = s.target;
        // No longer than the longest robbery: a huge time would freeze it for good.
        const double longest = 4294967295.0 / static_cast<double>(cfg.TickRate);
        // A robbery of 4 seconds freezes its victim for 4.3, so it does not walk off just before
        // the end. A time that is negative or not a number adds nothing to the extra.
        c.freezeFor = robFreezeExtraSeconds + (t > 0 ? std::min(t, longest) : 0);
        toWalker(s.target, std::move(c));
      }
      continue;
    }
    // A copy, because both breaking off and completing clear the seat while the details are still
    // in use.
    const robbery r = *seat.rob;
    const robStill still = stillRobbable(me, r.target, w);
    // Health is compared with that at the start: a robber who began at 80, healed to 90 and was
    // hit down to 85 goes on.
    const bool goesOn =
        me.Holding && !me.Vitals.Dead && !(me.State.Down > 0) && me.Vitals.Health >= r.health && still.ok;
    if (!goesOn) {
      breakRobbery(seat, me.ID);
      continue;
    }
    if (r.player != nullptr) {
      r.player->robs.robbedNow = true;
      robs.robbed.push_back(r.player);
    }
    if (static_cast<std::uint32_t>(tick - r.start) < static_cast<std::uint32_t>(r.until - r.start)) continue;
    seat.rob.reset();
    completeRobbery(*ss, me, r, still.wallet);
  }
}

void Server::completeRobbery(session& ss, const personView& me, const robbery& r, std::int64_t wallet) {
  // Raised before any money is looked at, so a robbery that yields nothing is still a crime.
  crimes.push_back(crime{me.ID, "rob", me.State.X, me.State.Y, r.target});
  robSeat& seat = ss.robs;
  if (r.targetIsNPC) {
    // The window is fixed, not sliding: the first robbery an hour or more after its start opens a
    // new one with nothing counted.
    if (static_cast<std::uint32_t>(tick - seat.npcSince) >= cfg.secondsToTicks(robWindowSeconds)) {
      seat.npcSince = tick;
      seat.npcCash = 0;
    }
    std::int64_t loot = wallet;
    // With a limit of 100 and 80 already taken, a wallet of 50 yields 20. A limit of 0 or below
    // means no limit.
    if (eco.NPCCashPerHour > 0) loot = std::min(eco.NPCCashPerHour - seat.npcCash, wallet);
    if (loot > 0) {
      seat.npcCash += loot;
      command c;
      c.emptyWallet = r.target;
      toWalker(r.target, std::move(c));
      payOnce(
          ledger::Entry{key("rob"), "robbed a pedestrian", {{"sys:npc", -loot}, {ledger::Cash(ss.player), loot}}, {}},
          nullptr);
    }
    command c;
    c.scare = r.target;
    c.foe = me.ID;
    toWalker(r.target, std::move(c));
    return;
  }
  const std::shared_ptr<session>& victim = r.player;
  if (victim == nullptr || !connected(victim)) return;
  // The victim's session must still be the current one of that player, since the cash read below
  // is the one held in this session.
  if (auto cur = players.find(victim->player); cur == players.end() || cur->second != victim) return;
  // Granted before the cash is checked, so a victim with nothing to take is protected as well.
  robs.robbedAt[victim->player] = {tick, tick + cfg.secondsToTicks(eco.RobProtect)};
  // A player on the first-visit tour loses nothing, and robs nobody: the zone never sees a
  // tourist's hold key held.
  if (victim->cash <= eco.ProtectedCash || onTour(*victim)) return;
  const std::int64_t open = victim->cash - eco.ProtectedCash;
  const double u = rng.uniform();
  // A random share of the unprotected cash, rounded down: with 800 open, bounds of 0.1 and 0.3 and
  // a draw of 0.5, the amount is 160.
  const double d = std::floor((eco.RobMin + (eco.RobMax - eco.RobMin) * u) * static_cast<double>(open));
  // Stops amounts below one dollar, and a result that is not a number.
  if (!(d >= 1)) return;
  // A share of 1 or more is held to the open cash, and the comparison comes before the cast so
  // that a huge value is not converted.
  const std::int64_t amount = d >= static_cast<double>(open) ? open : static_cast<std::int64_t>(d);
  payOnce(ledger::Entry{key("rob"),
                        "robbed a player",
                        {{ledger::Cash(victim->player), -amount}, {ledger::Cash(ss.player), amount}},
                        {}},
          nullptr);
}

}  // namespace city
