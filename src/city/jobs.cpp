/*
 * Runs the paid work players do in the city, from the offer at a giver point through progress and
 * payment to the cap on hourly earnings. jobsTick drives it: it sorts the tick's crimes by
 * session, handles cancels, then walks the sessions in join order. A session with a job goes to
 * workJob or tutorialStep, one without goes to campaignOffer and then offerJob. A finished or
 * failed job ends in payJob or endJob, which clear it from the session, so references into it die
 * there. The shared jobRun holds the earnings behind the cap and the totals that logWork writes.
 */
#include "city/jobs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "city/server.h"
#include "ledger/entry.h"

namespace city {

// The index found in jobGivers is used directly in lists, so both must keep the same order. A
// giver added to jobGivers without a list here would leave a null member pointer in the last slot.
const std::vector<Point>& givers(const Places& places, std::string_view giver) {
  // In jobGivers order.
  static constexpr std::array<std::vector<Point> Places::*, jobGivers.size()> lists{
      &Places::Post, &Places::Phones, &Places::Banks, &Places::Hospitals, &Places::Fire};
  auto it = std::find(jobGivers.begin(), jobGivers.end(), giver);
  // An unknown giver falls back to slot 0, the Post list.
  return places.*lists[it == jobGivers.end() ? 0 : static_cast<std::size_t>(it - jobGivers.begin())];
}

base::Result<JobFiles> LoadJobs(const std::string& jobsPath, const std::string& tutorialPath) {
  JobFiles files;
  if (auto r = base::json::loadFile(jobsPath, jobsPath, files.Jobs); !r) return base::fail(r.error());
  if (auto r = base::json::loadFile(tutorialPath, tutorialPath, files.Tutorial); !r) return base::fail(r.error());
  return files;
}

// Turns a computed amount into whole dollars: 2.5 gives 3 and -2.5 gives -3. NaN, infinities and
// values outside the 64-bit range give 0, because casting them would be undefined. The lower bound
// uses a strict comparison since -2^63 itself still fits.
std::int64_t dollars(double v) {
  const double r = std::round(v);  // halves away from zero
  // 2^63 is the first double beyond the signed 64-bit range.
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(r);
}

// Replaces the placeholders in one pass from left to right. Inserted text is not scanned again, so
// a place name containing "{gang}" stays as it is. Where two placeholders match at the same spot,
// the earlier pair wins.
std::string fillIn(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> with) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& [from, to] : with) {
      // An empty placeholder would match everywhere and advance i by 0, so the loop would never
      // end.
      if (!from.empty() && text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

namespace {

const std::string goalTaxi = "taxi", goalRace = "race";

// giveJob's own fill leaves "{left}" in the template because it is not among its pairs, so the
// text can be rebuilt from j.tmpl each time the count drops.
std::string leftText(std::string_view tmpl, std::int64_t left) {
  const std::string n = std::to_string(left);
  const std::pair<std::string_view, std::string_view> with[] = {{"{left}", n}};
  return fillIn(tmpl, with);
}

}  // namespace

// The crime and gang records jobs read

Server::where Server::whereIs(const city::world& w, std::uint32_t id) const {
  // An id missing from the view yields a default result, which jobsTick skips as not found.
  const found at = w.find(id);
  if (!at.ok) return {};
  switch (at.kind) {
    case viewKind::car: {
      const sim::CarState& c = w.cars[at.pos].State;
      return {c.X, c.Y, std::hypot(c.VX, c.VY), true};
    }
    case viewKind::foot: {
      const sim::PersonState& p = w.foot[at.pos].State;
      return {p.X, p.Y, std::hypot(p.VX, p.VY), true};
    }
    case viewKind::people: {
      const traffic::Walker& p = w.people[at.pos];
      return {p.X, p.Y, std::hypot(p.VX, p.VY), true};
    }
  }
  return {};
}

// Keeps the last threshold reached, so Levels has to be ascending for this to be the highest one.
// With thresholds 10, 50 and 100, 60 points give level 2 and 9 points give level 0.
std::int64_t Server::levelOf(double points) const {
  std::int64_t level = 0;
  for (std::size_t i = 0; i < pol.Levels.size(); ++i)
    if (points >= pol.Levels[i]) level = static_cast<std::int64_t>(i) + 1;
  return level;
}

// The reverse of levelOf: the fewest points that reach a level. With thresholds 10, 50 and 100,
// level 2 gives 50, and level 9 is clamped to the last entry, 100.
double Server::pointsFor(std::int64_t level) const {
  if (level <= 0 || pol.Levels.empty()) return 0;
  const auto n = static_cast<std::int64_t>(pol.Levels.size());
  return pol.Levels[static_cast<std::size_t>(std::min(level, n) - 1)];
}

bool Server::policeSees(const city::world& w, double x, double y) const {
  // Squared distances: this runs for every contraband job against every car of the view.
  const double r2 = pol.Vision * pol.Vision;
  auto near = [&](double px, double py) { return (px - x) * (px - x) + (py - y) * (py - y) <= r2; };
  // Squaring hides the sign, so a vision of -5 would otherwise act like 5. The negated comparison
  // also turns NaN away.
  if (!(pol.Vision >= 0)) return false;
  for (const carView& c : w.cars)
    if (c.Police && !c.Wreck && near(c.State.X, c.State.Y)) return true;
  for (const traffic::Walker& p : w.people)
    if (p.Officer && !p.Vitals.Dead && near(p.X, p.Y)) return true;
  return false;
}

// Empty means that nobody holds the spot: no districts are loaded, the point lies in none, or no
// gang lists it. If two gangs list the same district, the lower identifier wins.
std::string Server::districtGang(double x, double y) const {
  if (!places.Districts) return {};
  const std::string d = places.Districts->At(x, y);
  if (d.empty()) return {};
  for (const auto& [id, g] : gangs.List)  // ascending identifiers
    if (std::find(g.Districts.begin(), g.Districts.end(), d) != g.Districts.end()) return id;
  return {};
}

// A gang the player has no record with counts as respect 0. Respect exactly at the threshold is
// already hostile.
bool Server::hostile(const session& ss, const std::string& gang) const {
  auto it = ss.respect.find(gang);
  return (it == ss.respect.end() ? 0 : it->second) <= gangs.Respect.Hostile;
}

// Targets

std::optional<Point> Server::pickPoint(const std::vector<Point>& list, double x, double y, double min, double max) {
  // Picks at random among the points between min and max. If there are none, it takes the nearest
  // point beyond max; one closer than min is never returned. With min 10, max 50 and points at
  // distances 5, 70 and 90, the result is the one at 70.
  std::vector<const Point*> in;
  const Point* nearest = nullptr;
  double best = 0;
  for (const Point& p : list) {
    const double d = std::hypot(p.X - x, p.Y - y);
    if (d < min) continue;
    if (d <= max) in.push_back(&p);
    if (nearest == nullptr || d < best) nearest = &p, best = d;
  }
  if (!in.empty()) return *in[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(in.size())))];
  if (nearest != nullptr) return *nearest;
  return std::nullopt;
}

// Same choice as pickPoint, limited to addresses that pass the filter; an empty filter accepts all
// of them. The result points into places.Addresses, so it holds only while that list is unchanged.
const Address* Server::pickAddressWhere(double x, double y, double min, double max,
                                        const std::function<bool(const Address&)>& where) {
  std::vector<const Address*> in;
  const Address* nearest = nullptr;
  double best = 0;
  for (const Address& a : places.Addresses) {
    if (where && !where(a)) continue;
    const double d = std::hypot(a.X - x, a.Y - y);
    if (d < min) continue;
    if (d <= max) in.push_back(&a);
    if (nearest == nullptr || d < best) nearest = &a, best = d;
  }
  if (!in.empty()) return in[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(in.size())))];
  return nearest;
}

std::string Server::addressNear(double x, double y) const {
  const Address* nearest = nullptr;
  double best = 0;
  for (const Address& a : places.Addresses)
    if (const double d = std::hypot(a.X - x, a.Y - y); nearest == nullptr || d < best) nearest = &a, best = d;
  return nearest == nullptr ? std::string() : nearest->Text;
}

// Samples 17 by 17 spots half a unit apart, a square reaching 4 units each way, and stops at the
// first water cell.
bool Server::byWater(double x, double y) const {
  const auto sub = static_cast<double>(world.Sub);
  for (int iy = -8; iy <= 8; ++iy) {
    for (int ix = -8; ix <= 8; ++ix) {
      // Flooring before the cast keeps negative coordinates in the right cell: -0.3 belongs to
      // cell -1, while a plain cast would give 0.
      const double fx = std::floor((x + ix * 0.5) * sub), fy = std::floor((y + iy * 0.5) * sub);
      // Far off the grid (or not a number) is outside, never water.
      if (!(std::fabs(fx) < 4e18 && std::fabs(fy) < 4e18)) continue;
      if (world.FineAt(static_cast<std::int64_t>(fx), static_cast<std::int64_t>(fy)) == mapdata::Water) return true;
    }
  }
  return false;
}

// phoneGang runs parallel to places.Phones, so i must be the index of the phone within that list.
// Other givers have no gang.
std::string Server::giverGang(std::string_view giver, std::size_t i) const {
  if (giver != "phones" || i >= phoneGang.size()) return {};
  return phoneGang[i];
}

std::int64_t Server::modelIndex(std::string_view id) const {
  for (std::size_t i = 0; i < vehicles.Models.size(); ++i)
    if (vehicles.Models[i].ID == id) return static_cast<std::int64_t>(i);
  return -1;
}

// Turns the kind's Target into a place. A garage job takes a workshop and borrows the text of the
// nearest address; the rest pick an address through a filter. kind.In counts only when Target is
// empty. No result makes giveJob leave without a job.
std::optional<targetAt> Server::jobTarget(const JobKind& kind, const std::string& gang, double x, double y) {
  if (kind.Target == "garage") {
    auto p = pickPoint(places.Workshops, x, y, kind.MinDist, kind.MaxDist);
    if (!p) return std::nullopt;
    return targetAt{p->X, p->Y, addressNear(p->X, p->Y)};
  }
  // Without gangs the two district filters reject every address, which leads to the unfiltered
  // search below.
  const bool withGangs = !gangs.List.empty();
  std::function<bool(const Address&)> where;
  if (kind.Target == "water") {
    where = [this](const Address& a) { return byWater(a.X, a.Y); };
  } else if (kind.Target == "own_district") {
    where = [this, gang, withGangs](const Address& a) { return withGangs && districtGang(a.X, a.Y) == gang; };
  } else if (kind.Target == "enemy_district") {
    std::string enemy = gang;
    if (auto g = gangs.List.find(gang); g != gangs.List.end()) enemy = g->second.Enemy;
    where = [this, enemy, withGangs](const Address& a) { return withGangs && districtGang(a.X, a.Y) == enemy; };
  } else if (kind.Target.empty() && !kind.In.empty()) {
    where = [this, in = kind.In](const Address& a) { return places.Districts && places.Districts->At(a.X, a.Y) == in; };
  }
  const Address* a = pickAddressWhere(x, y, kind.MinDist, kind.MaxDist, where);
  // A filter that matches nothing is dropped instead of failing the job. Without a filter the
  // first search has already covered every address, so it is not repeated.
  if (a == nullptr && where) a = pickAddress(x, y, kind.MinDist, kind.MaxDist);
  if (a == nullptr) return std::nullopt;
  return targetAt{a->X, a->Y, a->Text};
}

// Offers and giving

bool Server::jobAvailable(const JobKind& kind) const {
  const std::string& g = kind.Goal;
  if (g == "fire" || g == "ambulance") return emergencyRules() && modelIndex(kind.Vehicle) >= 0;
  if (g == "burgle" || g == "rob_till") return false;  // no burglary rules in this server yet
  if (g == "rob_collector" || g == "guard_collector") return collectorActive();
  return true;
}

// Deals with one giver point per call: the first point in range ends the search, whether or not it
// has work to give.
void Server::offerJob(const std::shared_ptr<session>& ss, double x, double y, const city::world& w) {
  if (!ss->onFoot || tick < ss->jobs.jobCooldown) return;
  if (const found at = w.find(ss->avatar); at.ok && at.kind == viewKind::foot) {
    const personView& me = w.foot[at.pos];
    if (me.Vitals.Dead || me.State.Down > 0) return;
  }
  for (std::string_view giver : jobGivers) {
    const std::vector<Point>& points = givers(places, giver);
    const double r2 = jobs.GiverRadius * jobs.GiverRadius;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const double dx = points[i].X - x, dy = points[i].Y - y;
      if (!(jobs.GiverRadius >= 0) || dx * dx + dy * dy > r2) continue;
      // The cooldown starts before anything is chosen. Otherwise a giver with no work, or a
      // refusal in giveJob, would be tried again on every tick the player stands there, repeating
      // the notice.
      ss->jobs.jobCooldown = tick + cfg.secondsToTicks(jobs.GiverCooldown);
      const std::string gang = giverGang(giver, i);
      std::vector<const JobKind*> in;
      for (const JobKind& k : jobs.Jobs) {
        if (k.Giver != giver || k.Goal == goalTaxi || k.Goal == goalRace) continue;
        // An empty Gangs list means the kind is open to all. Otherwise the giver's gang has to be
        // in it.
        if (!k.Gangs.empty() && std::find(k.Gangs.begin(), k.Gangs.end(), gang) == k.Gangs.end()) continue;
        if (jobAvailable(k)) in.push_back(&k);
      }
      auto van = std::find_if(in.begin(), in.end(), [](const JobKind* k) {
        return k->Goal == "rob_collector" || k->Goal == "guard_collector";
      });
      // A collector job that is available replaces the whole selection, so the random pick below
      // cannot pass it over.
      if (van != in.end()) in = {*van};
      if (!in.empty())
        giveJob(ss, *in[static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(in.size())))], gang, x, y, false);
      return;
    }
  }
}

// Builds the job in a local and moves it into the session only at the end, so an early return
// leaves no half-made job behind. Story jobs skip the checks for a hostile gang and for being
// wanted.
void Server::giveJob(const std::shared_ptr<session>& ss, const JobKind& kind, const std::string& gang, double x,
                     double y, bool story) {
  const session* me = ss.get();
  std::string gangName = tr(me, std::string("The gang")), enemyName = tr(me, std::string("of enemies"));
  const bool withGangs = !gangs.List.empty();
  if (withGangs && !gang.empty()) {
    auto g = gangs.List.find(gang);
    gangName = g == gangs.List.end() ? std::string() : tr(me, g->second.Name);
    if (g != gangs.List.end())
      if (auto e = gangs.List.find(g->second.Enemy); e != gangs.List.end()) enemyName = tr(me, e->second.Name);
    if (!story && hostile(*ss, gang)) {
      notify(ss, f(me, "%s won't give you work: you're their enemy", gangName));
      return;
    }
  }
  if ((kind.Legal || kind.NoWanted) && !story && ss->wanted.level > 0) {
    notify(ss, tr(me, std::string("No such work while the police are after you")));
    return;
  }
  city::job j;
  // The job keeps a pointer, so the JobKind passed in must outlive it.
  j.kind = &kind;
  const std::string& goal = kind.Goal;
  targetAt at;
  if (goal == "burgle" || goal == "rob_till") {
    if (!pickBurglary(ss, goal == "burgle", x, y, kind.MinDist, kind.MaxDist)) return;
  } else if (goal == "escape") {
    // Raises the points but never lowers them: if the job's level needs 50, a player with 60 keeps
    // 60.
    ss->wanted.points = std::max(ss->wanted.points, pointsFor(kind.Wanted));
    ss->wanted.level = levelOf(ss->wanted.points);
  } else if (goal == "rob_collector" || goal == "guard_collector") {
    if (!collectorActive()) return;
    // van.run is dereferenced here on the strength of the collectorActive check just above.
    at = targetAt{van.run->x, van.run->y, {}};
    j.car = van.run->car;  // the run the job belongs to
  } else {
    auto t = jobTarget(kind, gang, x, y);
    if (!t) return;
    at = std::move(*t);
  }
  // An escape has no target point: its pay is the base alone.
  const double d = goal == "escape" ? 0 : std::hypot(at.x - x, at.y - y);
  const std::string place = tr(me, at.text);
  const std::pair<std::string_view, std::string_view> with[] = {
      {"{address}", place}, {"{gang}", gangName}, {"{enemy}", enemyName}};
  j.gang = gang;
  j.tmpl = fillIn(tr(me, kind.Text), with);
  j.target = true;
  j.tx = at.x;
  j.ty = at.y;
  // Pay and time both grow with the straight-line distance from the player. With a base of 50, 0.5
  // per block and a distance of 120, the pay is 110.
  j.pay = dollars(kind.PayBase + kind.PayPerBlock * d);
  j.deadline = tick + cfg.secondsToTicks(kind.TimeBase + kind.TimePerBlock * d);
  // jobsTick sends the job whenever this stamp differs from jobSent. A new job starts at 1 against
  // 0, so it goes out, and each later change must raise the stamp to be seen.
  j.sentStamp = 1;
  j.left = std::max<std::int64_t>(kind.Count, 1);
  // Remembers the car the player already had, or 0 for none, so that workStealCar does not accept
  // it as the stolen one.
  j.startCar = ss->lastCar != 0 ? ss->lastCar : (!ss->onFoot ? ss->avatar : 0);
  j.text = leftText(j.tmpl, j.left);
  j.story = story;
  if (!kind.Vehicle.empty() && !issueVehicle(ss, kind, x, y)) return;
  if (goal == "escape") {
    j.target = false;
    // A deadline of 0 switches off the time limit in workJob.
    j.deadline = 0;
    j.arrests = ss->arrestedAt;
  }
  ss->jobs.job = std::move(j);
  ss->jobs.jobSent = 0;
}

// Progress

void Server::jobsTick(const city::world& w, const std::vector<std::uint32_t>& cancels) {
  if (jobs.Jobs.empty() && tutorial.Steps.empty() && !jobs.Taxi && !jobs.Bus) return;
  jobEvents& ev = jobRun.events;
  // These sets hold raw session pointers from the previous step, so they are emptied before new
  // ones go in.
  ev.punched.clear();
  ev.robbed.clear();
  std::unordered_map<const session*, std::int64_t> kills;
  // The pedestrians' gangs, filed only when a kill asks: most ticks see none.
  std::unordered_map<std::uint32_t, const std::string*> gangOf;
  bool gangsFiled = false;
  auto gangOfVictim = [&](std::uint32_t id) -> std::string {
    if (!gangsFiled) {
      // The map stores pointers into w.people, so the view must stay unchanged while the map is in
      // use.
      for (const traffic::Walker& p : w.people)
        if (!p.Gang.empty()) gangOf[p.ID] = &p.Gang;
      gangsFiled = true;
    }
    auto v = gangOf.find(id);
    return v == gangOf.end() ? std::string() : *v->second;
  };
  auto byAvatar = [&](std::uint32_t id) -> std::shared_ptr<session> {
    auto it = avatars.find(id);
    return it == avatars.end() ? nullptr : it->second;
  };
  auto seeCrime = [&](const crime& c) {
    auto ss = byAvatar(c.By);
    if (ss == nullptr) return;
    if (c.Kind == "kill") {
      const auto& j = ss->jobs.job;
      // Kills count only while a hit_rivals job is running; those made before the job was taken
      // are not kept.
      if (!j || j->kind == nullptr || j->kind->Goal != "hit_rivals" || gangs.List.empty()) return;
      auto g = gangs.List.find(j->gang);
      const std::string enemy = g == gangs.List.end() ? std::string() : g->second.Enemy;
      if (gangOfVictim(c.Victim) == enemy) ++kills[ss.get()];
    } else if (c.Kind == "rob") {
      ev.robbed.insert(ss.get());
    } else if (c.Kind == "punch" || c.Kind == "attack_police") {
      ev.punched.insert(ss.get());
    }
  };
  // Both crime lists are read before any job is worked, because workJob appends to crimes and
  // could invalidate this loop.
  for (const Zone& z : zones)
    for (const crime& c : z.crimes) seeCrime(c);
  for (const crime& c : crimes) seeCrime(c);

  for (std::uint32_t id : cancels) {
    auto ss = byAvatar(id);
    if (ss == nullptr) continue;
    // A job without a kind belongs to the tutorial; the dispatch below relies on the same rule.
    if (ss->jobs.job && ss->jobs.job->kind == nullptr) {
      finishTutorial(ss, false);
    } else if (ss->jobs.job) {
      endJob(ss, tr(ss.get(), std::string("Job cancelled")));
    } else if (onTour(*ss)) {
      endTour(ss, true);
    }
  }
  if (jobs.Taxi) taxiTick(w);
  if (jobs.Bus) busTick(w);

  std::vector<std::shared_ptr<session>>& order = jobRun.order;
  // A fixed order of sessions also fixes the order in which offers draw from the shared rng.
  inJoinOrder(order, [](const session& s) { return s.welcomed; });
  for (const auto& ss : order) {
    if (!connected(ss)) continue;  // a feature may drop a session on the way
    auto& seat = ss->jobs;
    // Without a job or a campaign, only a player on foot and off the cooldown may be offered one.
    if (!seat.job && !ss->camp.campaign && (!ss->onFoot || tick < seat.jobCooldown)) continue;
    const where at = whereIs(w, ss->avatar);
    if (!at.found) continue;
    if (seat.job && seat.job->kind != nullptr) {
      auto k = kills.find(ss.get());
      workJob(ss, at.x, at.y, at.speed, w, k == kills.end() ? 0 : k->second);
    } else if (seat.job) {
      tutorialStep(ss, at.x, at.y, at.speed, ev);
    } else if (!campaignOffer(ss, at.x, at.y)) {
      offerJob(ss, at.x, at.y, w);
    }
    // The job is looked up again because the work above may have ended or created it. Several
    // changes in one tick cost a single message.
    if (seat.job && seat.job->sentStamp != seat.jobSent) {
      seat.jobSent = seat.job->sentStamp;
      sendJob(ss);
    }
  }
  order.clear();  // no session is held beyond the step
}

// Checks what can fail the job first and then handles its goal. j refers to the session's own job,
// which payJob and endJob destroy, so nothing may touch j after either call.
void Server::workJob(const std::shared_ptr<session>& ss, double x, double y, double speed, const city::world& w,
                     std::int64_t kills) {
  city::job& j = *ss->jobs.job;
  const JobKind& kind = *j.kind;
  const std::string& goal = kind.Goal;
  const session* me = ss.get();
  if (goal == goalTaxi) {
    workRide(ss, w, speed);
    return;
  }
  // The deadline tick itself is already too late, even for a player standing at the target.
  if (j.deadline != 0 && tick >= j.deadline) {
    endJob(ss, tr(me, std::string("Too late — job failed")));
    return;
  }
  if (kind.NoWanted && ss->wanted.level > 0) {
    endJob(ss, tr(me, std::string("The police saw you — job failed")));
    return;
  }
  // The seen flag limits this to one reported crime per job, however long the police keep
  // watching.
  if (kind.Contraband && !j.seen && policeSees(w, x, y)) {
    j.seen = true;
    crimes.push_back(crime{ss->avatar, "contraband", x, y, 0});
  }
  const double d = std::hypot(j.tx - x, j.ty - y);
  const std::int64_t pay = j.pay;
  if (goal == "fire" || goal == "ambulance") {
    if (workService(ss, x, y, speed, w)) payJob(ss, j, pay, {});
  } else if (goal == goalRace) {
    workRace(ss, x, y);
  } else if (goal == "burgle" || goal == "rob_till") {
    workBurglary(ss, w, x, y);
  } else if (goal == "escape") {
    // The escape pays only after the player has been wanted at least once during the job; without
    // this flag, a level of 0 at the start would pay at once.
    j.armed = j.armed || ss->wanted.level > 0;
    if (j.armed && ss->wanted.level == 0) payJob(ss, j, pay, {});
  } else if (goal == "steal_car") {
    workStealCar(ss, j, w, pay);
  } else if (goal == "wreck_car") {
    if (!j.spawned && d <= jobs.SpawnRadius) {
      j.car = spawnTargetCar(j.tx, j.ty);
      j.spawned = true;
    }
    if (!j.spawned) return;
    if (const carView* c = carIn(w, j.car)) {
      // The target follows the car, and each move raises the stamp so that the client gets the new
      // position.
      if (c->State.X != j.tx || c->State.Y != j.ty) {
        j.tx = c->State.X;
        j.ty = c->State.Y;
        ++j.sentStamp;
      }
      if (c->Wreck || c->State.Durability <= 0) payJob(ss, j, pay, {});
    } else if (d > jobs.SpawnRadius) {
      // Only distance clears the flag. While the player is near, a car missing from the view is
      // not replaced by a second one; after the player has left the radius, the next approach
      // spawns a new one.
      j.spawned = false;
    }
  } else if (goal == "hit_rivals") {
    // A false result leaves the flag unset, so the spawn is tried again on the next tick in range.
    if (!j.spawned && d <= jobs.SpawnRadius) j.spawned = spawnRivals(ss, j);
    if (kills > 0) {
      // Two kills in one tick with one left would give -1, so the count stops at 0.
      j.left = std::max<std::int64_t>(j.left - kills, 0);
      j.text = leftText(j.tmpl, j.left);
      ++j.sentStamp;
    }
    if (j.left <= 0) payJob(ss, j, pay, {});
  } else if (goal == "rob_collector") {
    workCollector(ss, j, x, y);
  } else if (goal == "guard_collector") {
    workGuard(ss, j, x, y);
  } else if (d <= jobs.TargetRadius && speed <= jobs.TargetMaxSpeed) {
    // Goals without a branch of their own are met by reaching the target and slowing down enough.
    payJob(ss, j, pay, {});
  }
}

// Besides cars that are driven or owned, this covers a car issued for any session's running job,
// since handing it over would take it from that job.
bool Server::takenCar(std::uint32_t car) const {
  if (avatars.contains(car) || ownCar(car) || !carOwner(car).empty()) return true;
  for (const auto& other : sessions)
    if (other->jobs.job && other->jobs.job->issued == car) return true;
  return false;
}

void Server::workStealCar(const std::shared_ptr<session>& ss, city::job& j, const city::world& w, std::int64_t pay) {
  // While driving, the player's current car becomes the candidate, unless it is the one they
  // started with. The handover itself waits until they get out.
  if (!ss->onFoot && ss->avatar != j.startCar) j.car = ss->avatar;
  if (!ss->onFoot || j.car == 0) return;
  const carView* c = carIn(w, j.car);
  if (c == nullptr) return;
  // Only the car's position and speed count here, not the player's. With a target radius of 4, the
  // car may stand up to 6 away.
  if (std::hypot(c->State.X - j.tx, c->State.Y - j.ty) > 1.5 * jobs.TargetRadius ||
      std::hypot(c->State.VX, c->State.VY) > jobs.TargetMaxSpeed)
    return;
  if (takenCar(j.car)) {
    j.car = 0;  // someone else's: not handed over
    return;
  }
  // The floor of 1 keeps the division below from hitting zero and also serves cars whose model
  // index is out of range.
  double most = 1;
  if (c->Model >= 0 && static_cast<std::size_t>(c->Model) < vehicles.Models.size())
    most = std::max(vehicles.Models[static_cast<std::size_t>(c->Model)].Durability, 1.0);
  // The pay shrinks with the damage: 300 of 400 durability is a share of 0.75, so a pay of 200
  // becomes 150.
  const double share = c->State.Durability / most;
  if (share < j.kind->MinDurability) {
    j.notice = tr(ss.get(), std::string("The car is too wrecked — they won't take it"));
    ++j.sentStamp;
    // Forgetting the car keeps the notice from repeating every tick. The job stays open for
    // another car.
    j.car = 0;
    return;
  }
  removeNPC(j.car);
  payJob(ss, j, dollars(static_cast<double>(pay) * share), {});
}

// Pay and end

void Server::payJob(const std::shared_ptr<session>& ss, const city::job& job, std::int64_t pay,
                    std::string_view extra) {
  const city::job j = job;  // job is the session's own, which endJob clears
  const session* me = ss.get();
  const std::string id = j.kind != nullptr ? j.kind->ID : std::string();
  // Saved because the ledger's answer may come on a later tick, and workRefused finds the earning
  // by the tick it was booked on.
  const std::uint32_t at = tick;
  // The amount is booked against the hourly cap before the ledger answers, so another job paid
  // meanwhile cannot use the same room. A refusal gives it back.
  const std::int64_t granted = workPay(ss->player, id, pay);
  if (!j.gang.empty() && !gangs.List.empty())
    changeRespect(ss, j.gang, gangs.Respect.Job, gangs.Respect.JobEnemy, "job for " + j.gang);
  std::string notice = extra.empty() ? f(me, "Done! Pay $%d", granted) : f(me, "Done (%s)! Pay $%d", extra, granted);
  if (granted < pay) notice += tr(me, std::string(" — enough work for this hour"));
  // A story job books the campaign's progress in the same entry as its pay; the campaign
  // moves on only once that entry is applied.
  std::vector<ledger::Record> records;
  if (j.story) records = campaignRecords(*ss);
  const bool story = !records.empty();
  // The job is closed before the outcome of the booking is known, so it cannot be paid twice. A
  // refused entry does not bring it back.
  endJob(ss, "");
  if (granted <= 0 && !story) {
    notify(ss, notice);
    return;
  }
  const bool legal = j.kind != nullptr && j.kind->Legal;
  const std::string player = ss->player;
  std::vector<ledger::Posting> postings;
  // The two postings cancel out to zero. A story job that has hit the cap has no postings and
  // books only its campaign records.
  if (granted > 0) postings = {{"sys:jobs", -granted}, {ledger::Cash(player), granted}};
  payOnce(ledger::Entry{key("job"), "job " + id, std::move(postings), std::move(records)},
          [this, ss, notice, legal, player, id, at, granted, story](const base::Result<void>& r) {
            // The cap and the campaign are settled before the connection check, because a refusal
            // has to be undone even for a player who has left.
            if (!r && granted > 0) workRefused(player, id, at, granted);
            if (!r && story) campaignSettled(ss, r);
            if (!connected(ss)) return;  // the money is theirs; nobody to tell
            if (!r) {
              notify(ss, tr(ss.get(), std::string("That didn't work, try again")));
              return;
            }
            notify(ss, notice);
            if (story) campaignSettled(ss, r);
            if (legal && granted > 0) legalWork(ss, granted);
          });
}

// An issued vehicle is removed unless it is some player's avatar at that moment. The notice must
// not point into the job, which is already gone when notify reads it. The restarted cooldown keeps
// a nearby giver from offering new work at once.
void Server::endJob(const std::shared_ptr<session>& ss, std::string_view notice) {
  auto& seat = ss->jobs;
  if (seat.job && seat.job->issued != 0 && !avatars.contains(seat.job->issued)) removeNPC(seat.job->issued);
  seat.job.reset();
  seat.jobCooldown = tick + cfg.secondsToTicks(jobs.GiverCooldown);
  notify(ss, notice);
}

// The session must hold a job. The notice is cleared after it is copied, so it goes out once while
// the rest is repeated with each send.
void Server::sendJob(const std::shared_ptr<session>& ss) {
  city::job& j = *ss->jobs.job;
  kiv::city::CityReliable m;
  kiv::city::CityJob* c = m.mutable_job();
  c->set_active(true);
  c->set_text(j.text);
  c->set_has_target(j.target);
  c->set_target_x(j.tx);
  c->set_target_y(j.ty);
  c->set_deadline_tick(j.deadline);
  c->set_pay(j.pay);
  c->set_notice(j.notice);
  j.notice.clear();
  sendReliable(clock->now(), ss, m);
}

// The hourly cap

std::int64_t Server::workLeft(const std::string& player) {
  // Sums what the player earned over the last 3600 seconds of ticks, a sliding window and not a
  // clock hour. Expired earnings are dropped on the way, and an emptied list is removed from the
  // map.
  if (eco.WorkPerHour <= 0) return noWorkCap;
  const std::uint64_t hour = 3600 * static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.TickRate, 0));
  std::int64_t sum = 0;
  if (auto it = jobRun.workPaid.find(player); it != jobRun.workPaid.end()) {
    auto& list = it->second;
    // The unsigned 32-bit difference stays right when tick wraps around: an earning at 4294967290
    // seen at tick 4 is 10 ticks old.
    std::erase_if(list, [&](const earning& e) { return static_cast<std::uint32_t>(tick - e.tick) >= hour; });
    for (const earning& e : list) sum += e.amount;
    if (list.empty()) jobRun.workPaid.erase(it);
  }
  return std::max<std::int64_t>(eco.WorkPerHour - sum, 0);
}

// Grants the smallest of the amount asked, the room left under the cap and MaxMint, if that is
// set, and records it. With 300 left, 500 asked and a MaxMint of 200, it grants 200. A result of 0
// or less records nothing.
std::int64_t Server::workPay(const std::string& player, const std::string& kind, std::int64_t amount) {
  const std::int64_t a = std::min(workLeft(player), amount);
  const std::int64_t pay = eco.MaxMint > 0 && eco.MaxMint < a ? eco.MaxMint : a;
  if (pay <= 0) return 0;
  jobRun.workPaid[player].push_back({tick, pay});
  jobRun.workKinds[kind] += pay;
  return pay;
}

// Undoes a workPay booking. Two equal amounts booked on the same tick are interchangeable, so
// removing either one is right. The earning may also have expired already, and then there is
// nothing to remove.
void Server::workRefused(const std::string& player, const std::string& kind, std::uint32_t at, std::int64_t amount) {
  if (auto it = jobRun.workPaid.find(player); it != jobRun.workPaid.end()) {
    auto& list = it->second;
    auto e =
        std::find_if(list.begin(), list.end(), [&](const earning& x) { return x.tick == at && x.amount == amount; });
    if (e != list.end()) list.erase(e);
    if (list.empty()) jobRun.workPaid.erase(it);
  }
  // Counted in this interval's line only when the line has not been written since.
  if (auto k = jobRun.workKinds.find(kind); k != jobRun.workKinds.end() && k->second >= amount) {
    k->second -= amount;
    if (k->second == 0) jobRun.workKinds.erase(k);
  }
}

void Server::logWork(std::int64_t players, std::int64_t ticks) {
  // Returning early keeps the totals, so they carry over into the next line that is written.
  if (jobRun.workKinds.empty() || players == 0 || ticks == 0) return;
  std::int64_t total = 0;
  for (const auto& [k, v] : jobRun.workKinds) total += v;
  const double rate = static_cast<double>(cfg.TickRate);
  // Scales the total to one hour and one player: 6000 dollars over 72000 ticks at 20 ticks a
  // second, with 4 players, is 1500.
  const double perHour =
      round2(3600.0 * static_cast<double>(total) * rate / static_cast<double>(ticks) / static_cast<double>(players));
  std::vector<base::LogPair> kv;
  kv.reserve(jobRun.workKinds.size() + 4);
  kv.push_back({"players", players});
  kv.push_back({"seconds", cfg.TickRate > 0 ? ticks / cfg.TickRate : 0});
  for (const auto& [k, v] : jobRun.workKinds) kv.push_back({k, v});
  kv.push_back({"total", total});
  kv.push_back({"per_player_hour", perHour});
  log.log(base::Level::Info, "work", kv);
  jobRun.workKinds.clear();
}

}  // namespace city
