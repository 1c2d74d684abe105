/*
 * Runs street races, one at a time, from the announcement to the last prize payment. raceTick
 * drives the clock: it announces a race, starts it after the gathering time and ends it at the
 * limit, while workRace takes a racer's position and may end it sooner. Racers carry the race as
 * their job, first towards the start, then towards the finish. Fees and prizes are ledger entries
 * answered through callbacks; these hold the race by shared pointer, so money is still settled
 * after racing.race has been cleared.
 */
#include "city/race.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/file.h"
#include "city/server.h"
#include "ledger/entry.h"

namespace city {

namespace {

// A prize cut into more chunks than this (a huge pool over a tiny max_mint) is paid in this
// many: the tick must not spend itself posting entries.
constexpr std::int64_t maxPrizeChunks = 1000;

// Two numbers overflow a sum only when their signs agree, so b's sign alone tells which end to
// stop at.
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t satMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// The fee actually booked: a fee of 0 or below books nothing.
std::int64_t feeOf(const RaceRules& r) { return std::max<std::int64_t>(r.Fee, 0); }

// trunc(pool * share), 0 for a share below 0 or not a number, held in the 64-bit range.
std::int64_t shareOf(std::int64_t pool, double share) {
  if (!(share > 0) || pool <= 0) return 0;
  const double v = std::trunc(static_cast<double>(pool) * share);
  // The bound is 2^63, since the largest 64-bit integer has no exact double; a value at or above
  // it would make the cast undefined.
  if (!(v < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// Compares addresses, which works because raceKind hands out one static object.
bool isRaceJob(const session& ss) { return ss.jobs.job && ss.jobs.job->kind == &raceKind(); }

}  // namespace

base::Result<std::optional<RaceRules>> LoadRace(const std::string& path) {
  if (base::missing(path)) return std::optional<RaceRules>{};
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read race", text.error()));
  auto r = base::json::decode<RaceRules>(*text);
  if (!r) return base::fail(base::wrap("parse race", r.error()));
  return std::optional<RaceRules>{std::move(*r)};
}

const JobKind& raceKind() {
  static const JobKind kind = [] {
    JobKind k;
    k.ID = "race";
    k.Goal = "race";
    return k;
  }();
  return kind;
}

void Server::raceTick(const std::vector<spotXY>& players) {
  if (!racing.races) return;
  const RaceRules& r = *racing.races;
  // 0 means no time set yet, so a computed 0 is raised to 1.
  if (racing.nextRace == 0) racing.nextRace = std::max(1u, tick + cfg.secondsToTicks(r.First));
  // The copy keeps the race alive while startRace or endRace clears racing.race. While one exists,
  // the next is not considered.
  if (const auto rc = racing.race) {
    if (!rc->running && tick >= rc->startAt) {
      startRace();
    } else if (rc->running && tick >= rc->endAt) {
      endRace("The race is over");
    }
    return;
  }
  // With nobody to announce to, nextRace stays due and the race comes on the first tick with
  // players.
  if (tick < racing.nextRace || players.empty()) return;
  // Moved on before the attempt: if announceRace finds no addresses, the next try waits a full
  // interval.
  racing.nextRace = std::max(1u, tick + cfg.secondsToTicks(r.Every));
  announceRace(players);
}

void Server::announceRace(const std::vector<spotXY>& players) {
  const RaceRules& r = *racing.races;
  const spotXY& p = players[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(players.size())))];
  const Address* s = pickAddress(p.X, p.Y, rangeAt(r.StartFrom, 0), rangeAt(r.StartFrom, 1));
  if (s == nullptr) return;
  const Address start = *s;
  const Address* e = pickAddress(start.X, start.Y, rangeAt(r.Length, 0), rangeAt(r.Length, 1));
  if (e == nullptr) return;
  auto rc = std::make_shared<city::race>();
  rc->start = start;
  rc->finish = *e;
  rc->startAt = tick + cfg.secondsToTicks(r.Gather);
  rc->id = ++racing.raced;
  racing.race = rc;
  tellAll("Race! Start in %d min at %s, finish — %s. Entry $%d, prizes for the first three", dollars(r.Gather / 60),
          rc->start.Text, rc->finish.Text, r.Fee);
  std::vector<std::shared_ptr<session>> to(sessions.begin(), sessions.end());
  for (const auto& ss : to)
    if (ss->welcomed && connected(ss) && !ss->jobs.job) giveRaceJob(ss, true);
}

void Server::joinRace(const std::shared_ptr<session>& ss) {
  if (racing.race && !racing.race->running && !ss->jobs.job) giveRaceJob(ss, true);
}

// Needs racing.race set and overwrites the session's job: startRace relies on this to swap the way
// to the start for the way to the finish.
void Server::giveRaceJob(const std::shared_ptr<session>& ss, bool gathering) {
  const city::race& rc = *racing.race;
  const session* me = ss.get();
  city::job j;
  j.kind = &raceKind();
  j.target = true;
  j.sentStamp = 1;
  const Address& at = gathering ? rc.start : rc.finish;
  j.tx = at.X;
  j.ty = at.Y;
  j.text = gathering ? f(me, "Race: start at %s — be there in time (entry $%d)", at.Text, racing.races->Fee)
                     : f(me, "Race: finish — %s", at.Text);
  j.tmpl = j.text;
  ss->jobs.job = std::move(j);
  ss->jobs.jobSent = 0;
}

void Server::startRace() {
  const auto rc = racing.race;
  const RaceRules& r = *racing.races;
  std::vector<std::shared_ptr<session>> all;
  inJoinOrder(all, [](const session& s) { return s.welcomed && isRaceJob(s); });
  const double r2 = r.Radius * r.Radius;
  std::vector<std::shared_ptr<session>> entrants;
  for (const auto& ss : all) {
    const where at = last ? whereIs(*last, ss->avatar) : where{};
    const double dx = at.x - rc->start.X, dy = at.y - rc->start.Y;
    // Testing Radius on its own matters because squaring would turn a negative one positive. The
    // cash test is only a first sieve; the ledger's answer to the fee decides.
    if (!ss->player.empty() && at.found && r.Radius >= 0 && dx * dx + dy * dy <= r2 && ss->cash >= r.Fee)
      entrants.push_back(ss);
    else
      endJob(ss, tr(ss.get(), std::string("The race started without you")));
  }
  const auto n = static_cast<std::int64_t>(entrants.size());
  if (n < r.MinRacers) {
    // The entrants keep their race job here; workRace ends it when it next finds no race.
    racing.race.reset();
    for (const auto& ss : entrants)
      if (connected(ss)) notify(ss, tr(ss.get(), std::string("The race is off: too few drivers")));
    return;
  }
  rc->running = true;
  rc->endAt = tick + cfg.secondsToTicks(r.Limit);
  // With a bonus of 500, a fee of 100 and 3 entrants the pool starts at 800; each refused fee
  // takes its 100 out again.
  rc->pool = satAdd(r.Bonus, satMul(feeOf(r), n));
  for (const auto& ss : entrants) {
    rc->racers.push_back(ss);
    giveRaceJob(ss, false);
    tell(ss, "Go! Drivers: %d, prize pool $%d", n, rc->pool);
  }
  // Posted once everyone is in: a refusal answered at once takes its racer out again.
  for (const auto& ss : entrants) bookFee(rc, ss);
}

// The state and the pending count are set before payOnce, because the answer may arrive inside
// that call. Without a fee the state is applied at once, as settlePrizes pays nobody else.
void Server::bookFee(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss) {
  const std::int64_t fee = feeOf(*racing.races);
  if (fee == 0) {
    rc->fees[ss.get()] = feeState::applied;
    return;
  }
  rc->fees[ss.get()] = feeState::pending;
  ++rc->feesPending;
  payOnce(ledger::Entry{key("race"), "race fee", {{ledger::Cash(ss->player), -fee}, {"sys:race", fee}}, {}},
          [this, rc, ss, fee](const base::Result<void>& r) { feeAnswered(rc, ss, fee, r.has_value()); });
}

// May run after the race has ended, or after another has begun; current keeps such a late answer
// from touching a newer race or its jobs.
void Server::feeAnswered(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss, std::int64_t fee,
                         bool applied) {
  --rc->feesPending;
  rc->fees[ss.get()] = applied ? feeState::applied : feeState::refused;
  const bool current = racing.race == rc;
  if (!applied) {
    rc->pool -= fee;
    std::erase_if(rc->racers, [&](const auto& x) { return x == ss; });
    if (auto c = rc->prizes.find(ss.get()); c != rc->prizes.end()) {
      // A finisher who never paid forfeits the prize.
      c->second.settled = true;
      if (connected(ss)) tell(ss, "Finish! Place %d, prize $%d", c->second.place, std::int64_t{0});
    } else if (current && connected(ss) && isRaceJob(*ss)) {
      endJob(ss, tr(ss.get(), std::string("The race started without you")));
    }
    if (current && rc->running && everyoneFinished(*rc)) endRace("The race is over: the prizes are taken");
  }
  settlePrizes(rc);
}

// A disconnected racer is not waited for, and an empty list counts as finished, as when every fee
// was refused.
bool Server::everyoneFinished(const city::race& rc) const {
  return std::all_of(rc.racers.begin(), rc.racers.end(),
                     [&](const auto& ss) { return !connected(ss) || rc.prizes.contains(ss.get()); });
}

void Server::workRace(const std::shared_ptr<session>& ss, double x, double y) {
  if (!racing.race) {
    endJob(ss, tr(ss.get(), std::string("There's no race anymore")));
  } else if (racing.race->running) {
    raceFinish(ss, x, y);
  }
}

void Server::raceFinish(const std::shared_ptr<session>& ss, double x, double y) {
  const auto rc = racing.race;
  const RaceRules& r = *racing.races;
  if (!rc || !rc->running) return;
  // Every entrant has a fee state and only a refusal takes one out; a finisher has a claim.
  const auto fee = rc->fees.find(ss.get());
  if (fee == rc->fees.end() || fee->second == feeState::refused || rc->prizes.contains(ss.get())) return;
  const double dx = x - rc->finish.X, dy = y - rc->finish.Y;
  if (!(r.Radius >= 0) || dx * dx + dy * dy > r.Radius * r.Radius) return;
  rc->finished.push_back(ss);
  const auto place = static_cast<std::int64_t>(rc->finished.size());
  rc->prizes[ss.get()] = prizeClaim{.place = place};
  // The job ends now; the finish notice follows the prize's payment.
  endJob(ss, "");
  settlePrizes(rc);
  // With three prize shares the third finisher ends the race, even if others are still driving.
  if (everyoneFinished(*rc) || place >= static_cast<std::int64_t>(r.Prizes.size()))
    endRace("The race is over: the prizes are taken");
}

void Server::settlePrizes(const std::shared_ptr<city::race>& rc) {
  // Every fee answered first: the pool is final, so no prize counts a fee that was refused.
  if (rc->feesPending > 0) return;
  const RaceRules& r = *racing.races;
  for (const auto& ss : rc->finished) {
    prizeClaim& c = rc->prizes[ss.get()];
    if (c.settled || c.owed > 0 || rc->fees[ss.get()] != feeState::applied) continue;
    const std::size_t i = static_cast<std::size_t>(c.place - 1);
    std::int64_t prize = i < r.Prizes.size() ? shareOf(rc->pool, r.Prizes[i]) : 0;
    // Shares that add up beyond 1 never pay out more than the pool.
    prize = std::clamp<std::int64_t>(prize, 0, std::max<std::int64_t>(rc->pool - rc->prizesPaid, 0));
    // Booked before payment. With a pool of 1000 and two shares of 0.6, the first takes 600 and
    // the second is cut to the 400 left.
    rc->prizesPaid += prize;
    payPrize(rc, ss, prize);
  }
}

void Server::payPrize(const std::shared_ptr<city::race>& rc, const std::shared_ptr<session>& ss, std::int64_t prize) {
  prizeClaim& c = rc->prizes[ss.get()];
  if (prize <= 0) {
    c.settled = true;
    if (connected(ss)) tell(ss, "Finish! Place %d, prize $%d", c.place, std::int64_t{0});
    return;
  }
  std::int64_t chunk = eco.MaxMint > 0 ? eco.MaxMint : prize;
  // A prize of 5000 with a limit of 2000 goes out as 2000, 2000 and 1000. At a limit of 100, a
  // prize of 1000000 would need 10000 entries, so the chunk rises to 1000.
  chunk = std::max(chunk, prize / maxPrizeChunks + (prize % maxPrizeChunks != 0 ? 1 : 0));
  std::vector<std::int64_t> chunks;
  for (std::int64_t left = prize; left > 0; left -= std::min(left, chunk)) chunks.push_back(std::min(left, chunk));
  // Set in full before the first payment, so an answer given at once cannot bring it to 0 while
  // more are to come.
  c.owed = static_cast<std::int64_t>(chunks.size());
  const session* me = ss.get();
  for (std::int64_t a : chunks) {
    payOnce(ledger::Entry{key("prize"), "race prize", {{"sys:race", -a}, {ledger::Cash(ss->player), a}}, {}},
            [this, rc, ss, me, a](const base::Result<void>& r) {
              prizeClaim& pc = rc->prizes[me];
              // A refused part is left out, so the notice names what was really paid.
              if (r) pc.paid += a;
              if (--pc.owed > 0) return;
              pc.settled = true;
              if (connected(ss)) tell(ss, "Finish! Place %d, prize $%d", pc.place, pc.paid);
            });
  }
}

void Server::endRace(std::string_view text) {
  // Cleared first, so whatever runs below already sees no race. Finishers lost their job in
  // raceFinish and are passed over; fees and prizes go on through the callbacks.
  const auto rc = std::move(racing.race);
  racing.race.reset();
  if (!rc) return;
  for (const auto& ss : rc->racers)
    if (connected(ss) && isRaceJob(*ss)) endJob(ss, tr(ss.get(), text));
}

}  // namespace city
