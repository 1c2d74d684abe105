#include "city/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "wire/input.h"

namespace city {

void ticker::fired(base::TimePoint now) {
  next_ += period_;
  // Behind by more than one period: keep one wake-up pending (the latest grid point not after
  // now) and drop the rest, so a slow tick is followed by one more and never by a backlog.
  if (next_ <= now && period_.count() > 0) next_ += ((now - next_) / period_) * period_;
}

Server::Server(Config c, Rules r, mapdata::Map m, traffic::Graph g, std::shared_ptr<Bank> b, base::Logger l,
               ServerOptions opts)
    : cfg(std::move(c)),
      vehicles(std::move(r.Vehicles)),
      person(r.Person),
      combat(r.Combat),
      places(std::move(r.Places)),
      pol(std::move(r.Police)),
      jobs(std::move(r.Jobs)),
      tutorial(std::move(r.Tutorial)),
      phrases(std::move(r.Phrases)),
      world(std::move(m)),
      graph(std::move(g)),
      bank(std::move(b)),
      eco(r.Economy),
      log(std::move(l)),
      rng(static_cast<std::uint64_t>(opts.clock->unixNano()), 7),
      weapons(std::move(r.Weapons)),
      gangs(std::move(r.Gangs)),
      words(std::move(r.Words)),
      clock(opts.clock) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(Config cfg, Rules rules, mapdata::Map world, traffic::Graph graph,
                                  std::shared_ptr<Bank> bank, base::Logger log, ServerOptions opts) {
  std::optional<MetroRules> metro = rules.Metro;
  std::optional<Banks> bankRules = std::move(rules.Banks);
  std::optional<Tour> tour = rules.Tour;
  std::optional<RaceRules> raceRules = rules.Race;
  std::optional<Collector> collector = std::move(rules.Collector);
  std::optional<Campaign> story = std::move(rules.Campaign);
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(rules), std::move(world), std::move(graph),
                                       std::move(bank), std::move(log), opts));
  Server* srv = s.get();
  // Completions reach the tick loop in job order through the event queue; the worker waits
  // while it is full and gives up only when it is being stopped.
  s->work = std::make_unique<MoneyWorker>(
      [srv](Completion c, std::stop_token stop) { srv->events.push(callEvent(std::move(c)), stop); });
  s->money = std::make_unique<Money>(*s->work, *s->bank, *s, s->log);
  s->once = std::make_unique<PayOnce>(*s->money, *s->clock);
  s->zones = NewZones(s->cfg.ZonesX, static_cast<double>(s->world.Width));
  s->npcs = newNPCState(s->cfg.Traffic, s->vehicles);
  s->metroRules = metro;
  s->tours.tour = std::move(tour);
  s->van.collector = std::move(collector);
  s->racing.races = std::move(raceRules);
  s->campaignRules = std::move(story);
  const traffic::Graph* roads = s->graph.Edges.empty() ? nullptr : &s->graph;
  s->bus.stops = newStopIndex(s->places.Stops, roads);
  s->stations = newStationEdges(s->places.Metro, roads);
  s->useBanks(std::move(bankRules));
  s->doors.index = newDoorIndex(s->places, s->doorRulesOf());
  const std::size_t threads = opts.threads > 0 ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  s->pool = std::make_unique<base::Pool>(threads);
  if (opts.startWorker) s->work->start();
  s->sweepGround();
  return s;
}

void Server::cashPaid(std::string_view player, std::int64_t cash) {
  auto it = players.find(std::string(player));
  if (it != players.end()) it->second->cash = cash;
}

// Flat stashes have no panels in this server yet: nothing holds a copy.
void Server::stashPaid(std::string_view, std::int64_t) {}

void Server::Run(std::stop_token stop) {
  const base::TimePoint start = clock->now();
  ticker ticks(start, cfg.Tick());
  stats.since = start;
  std::optional<ticker> reports;
  if (cfg.StatsEvery > 0) reports.emplace(start, base::seconds(cfg.StatsEvery));
  while (!stop.stop_requested()) {
    base::TimePoint now = clock->now();
    base::TimePoint due = ticks.due();
    if (reports && reports->due() < due) due = reports->due();
    if (due > now) {
      if (!base::sleepFor(due - now, stop)) break;
      continue;
    }
    if (reports && reports->due() <= now) {
      logReport(report(now));
      reports->fired(now);
      continue;
    }
    Tick(now);
    ticksRun.fetch_add(1, std::memory_order_release);
    const base::TimePoint end = clock->now();
    if (cfg.StatsEvery > 0) stats.ticks.push_back(end - now);
    ticks.fired(end);
  }
  for (const auto& ss : sessions) ss->conn->close();
}

void Server::zonePhase(const stepEnv& env, city::world& w) {
  const base::TimePoint t0 = clock->now();
  stepZones(*pool, zones, env);
  ++zoneSteps_;
  if (cfg.StatsEvery > 0) stats.zones.push_back(clock->now() - t0);
  buildWorld(*pool, zones, entZone, walkers, w);
}

namespace {

// The parts of a session that handling one of its datagrams reads first.
void prefetchSession(const session& ss) {
  __builtin_prefetch(&ss.acked);
  __builtin_prefetch(&ss.avatar);
  __builtin_prefetch(&ss.member);
  ss.ep.Prefetch();
}

}  // namespace

void Server::drainEvents(base::TimePoint now) {
  events.drain(backlog_);
  if (backlog_.size() > eventBacklogBound) closeFloods();
  for (std::size_t n = 0; n < eventsPerTick && !backlog_.empty(); ++n) {
    event ev = std::move(backlog_.front());
    backlog_.pop_front();
    // The next event's session is far from this one in memory: its lines are asked for now,
    // so that they arrive while this event is handled.
    if (!backlog_.empty() && backlog_.front().s) prefetchSession(*backlog_.front().s);
    handle(now, ev);
  }
}

// The backlog outgrew its bound: every session holding more than its share of the bound is
// closed with the reason "flood", and its datagrams still waiting go with it.
void Server::closeFloods() {
  std::unordered_map<session*, std::size_t> held;
  for (const event& ev : backlog_)
    if (ev.s && isPacket(ev)) ++held[ev.s.get()];
  if (held.empty()) return;
  const std::size_t share = eventBacklogBound / held.size();
  std::unordered_set<session*> flooders;
  for (const event& ev : backlog_) {
    if (!ev.s || !isPacket(ev) || held[ev.s.get()] <= share || !flooders.insert(ev.s.get()).second) continue;
    // Its open event may still be waiting: closing the connection ends it all the same.
    ev.s->conn->close();
    drop(ev.s, "flood");
  }
  std::erase_if(backlog_, [&](const event& ev) { return ev.s && isPacket(ev) && flooders.contains(ev.s.get()); });
}

void Server::Tick(base::TimePoint now) {
  // 1. What arrived since the last tick, in queue order, up to the tick's share; then the
  // payments whose retry is due and the account reads a full queue put off.
  drainEvents(now);
  once->retry(now);
  rereadsDue();
  welcomeWaiting();

  // 2-4. The zones step in parallel; then hand-over and the world view.
  const stepEnv env{.vehicles = &vehicles,
                    .person = &person,
                    .combat = &combat,
                    .police = &pol,
                    .weapons = &weapons,
                    .world = &world,
                    .graph = &graph,
                    .driver = &cfg.Traffic.Driver,
                    .now = tickTime(tick, static_cast<double>(cfg.TickRate)),
                    .tickRate = static_cast<double>(cfg.TickRate),
                    .maxInputs = cfg.MaxInputsPerTick};
  city::world w = std::move(spareView_);
  zonePhase(env, w);

  // 5. What each zone reported.
  forgetGone(zones, entZone, walkers, ids);
  for (const Zone& z : zones) {
    for (const blast& b : z.blasts) blastAt(b, w);
    for (const useRequest& u : z.uses) use(u.ID, w);
    for (const death& d : z.died) {
      dropMoney(d);
      dropDeadArms(d);
    }
  }

  // 6-12. The features over the view, in their fixed order.
  respawns(w);
  thefts(w);
  revivals();
  robberies(w);
  pickUp(w);
  armsTick(w, playerSpots(w));
  std::vector<std::uint32_t> cancels;
  for (const Zone& z : zones) cancels.insert(cancels.end(), z.cancels.begin(), z.cancels.end());
  rideTick(w);
  const std::int64_t every = cfg.Traffic.EveryTicks;
  if (every > 0 && tick % static_cast<std::uint32_t>(every) == 0) {
    doorStops(w);
    thievesTick();
    victimsTick();
  }
  carGuns(w);
  missilesTick(w);
  firesTick(w);
  emergencyTick(w);
  tourTick();
  metroTick(w);
  marketTick();
  friendsTick(w);
  voiceTick(w);
  jobsTick(w, cancels);

  // 13. Crimes of the zones, then those raised on the tick loop.
  tickCrimes.clear();
  for (const Zone& z : zones) tickCrimes.insert(tickCrimes.end(), z.crimes.begin(), z.crimes.end());
  tickCrimes.insert(tickCrimes.end(), crimes.begin(), crimes.end());
  gangTick(w, tickCrimes);
  policeTick(w);

  // 14-15.
  if (last) spareView_ = std::move(*last);
  last = std::move(w);
  const city::world& view = *last;
  npcChatter(now, view);
  carSignals(now, view);

  // 16-17.
  ++tick;
  const std::uint32_t every_snap = static_cast<std::uint32_t>(cfg.SnapshotEvery);
  const base::TimePoint s0 = clock->now();
  sendSnapshots(now, view, every_snap > 0 ? tick % every_snap : 0);
  if (cfg.StatsEvery > 0) stats.snaps.push_back(clock->now() - s0);

  // 18.
  if (every > 0 && tick % static_cast<std::uint32_t>(every) == 0) {
    const std::vector<spotXY> spots = playerSpots(view);
    collectorTick(view, spots);
    raceTick(spots);
    manageTraffic(spots, view.cars);
    managePeople(spots, view.people);
  }

  // 19. Silence, and connections that never joined: until its welcome, a connection has the
  // handshake timeout again from its handshake's end, which traffic does not extend; a hello
  // being answered stops that clock. A timeout of 0 or less would drop every session at
  // once: it means none.
  const base::Duration silence = base::seconds(cfg.SessionTimeout), unwelcomed = base::seconds(cfg.HandshakeTimeout);
  std::vector<std::shared_ptr<session>> late;
  for (const auto& ss : sessions) {
    const bool silent = cfg.SessionTimeout > 0 && now - ss->ep.LastHeard() > silence;
    const bool waiting = cfg.HandshakeTimeout > 0 && !ss->welcomed && !ss->joining && now - ss->opened > unwelcomed;
    if (silent || waiting) late.push_back(ss);
  }
  for (const auto& ss : late) drop(ss, "timeout");

  if (sendQueued) sendQueued();
}

void Server::handle(base::TimePoint now, event& ev) {
  if (ev.call) {
    ev.call();
    return;
  }
  const std::shared_ptr<session>& ss = ev.s;
  if (ss == nullptr) return;
  if (ev.open) {
    ss->slots.clear();
    ss->keep.clear();
    ++joined;
    if (ss->member) std::erase(joinOrder, ss);  // opened twice: it joins again, last
    joinOrder.push_back(ss);
    const auto every = static_cast<std::uint32_t>(cfg.SnapshotEvery);
    ss->slot = every > 0 ? joined % every : 0;
    sessions.insert(ss);
    ss->member = true;
    return;
  }
  if (ev.closed) {
    drop(ss, "closed");
    return;
  }
  if (!connected(ss)) return;
  auto got = ss->ep.Receive(now, ev.packet);
  if (!got) {
    drop(ss, "bad packet");
    return;
  }
  for (transport::Bytes payload : got->Reliable) {
    onReliable(now, ss, payload);
    if (!connected(ss)) return;
  }
  for (const transport::Message& m : got->Unreliable) {
    if (m.Type != transport::TypeInput || !ss->welcomed) continue;
    auto in = wire::DecodeInput(m.Data);
    if (!in) continue;
    if (in->AckSnapshot > ss->acked && in->AckSnapshot <= tick) ss->acked = in->AckSnapshot;
    carTrigger(*ss, *in);
    // Without a body the inputs only carry the sequence on, so the next body takes them up.
    if (bodiless(*ss)) {
      ss->rideSeq = std::max(ss->rideSeq, in->Newest);
      continue;
    }
    if (ss->avatar == 0) continue;
    auto z = entZone.find(ss->avatar);
    command c;
    c.target = ss->avatar;
    c.inputs = *in;
    zones[z == entZone.end() ? 0 : static_cast<std::size_t>(z->second)].inbox.push_back(std::move(c));
  }
}

std::vector<spotXY> Server::playerSpots(const city::world& w) {
  ++spotRound;
  std::vector<spotXY> out;
  auto mark = [&](std::uint32_t id, double x, double y) {
    auto it = avatars.find(id);
    if (it == avatars.end()) return;
    it->second->spot = {x, y};
    it->second->spotRound = spotRound;
    out.push_back({x, y});
  };
  for (const carView& c : w.cars) mark(c.ID, c.State.X, c.State.Y);
  for (const personView& p : w.foot) mark(p.ID, p.State.X, p.State.Y);
  for (const auto& ss : sessions) {
    if (ss->spotRound == 0 || ss->spotRound == spotRound) continue;
    auto it = avatars.find(ss->avatar);
    if (it != avatars.end() && it->second == ss) out.push_back(ss->spot);
  }
  return out;
}

}  // namespace city
