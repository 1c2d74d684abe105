// Message dispatch and joining: every reliable payload of a client is one envelope message,
// handed to the feature its case names; a hello starts the join.
#include <algorithm>

#include "base/format.h"
#include "city/server.h"
#include "sim/car.h"

namespace city {

using kiv::city::CityReliable;

namespace {

// The model a hello asks for: the last model with that identifier, else the players' default.
std::int64_t modelFor(const sim::Vehicles& v, const std::string& wanted) {
  std::int64_t model = v.PlayerDefault;
  for (std::size_t i = 0; i < v.Models.size(); ++i)
    if (!wanted.empty() && v.Models[i].ID == wanted) model = static_cast<std::int64_t>(i);
  return model;
}

}  // namespace

int Server::playerCount() const { return joins.welcomed; }

void Server::welcomeWaiting() {
  // A session gone meanwhile costs its welcome nothing, so it does not count.
  for (std::size_t n = 0; n < welcomesPerTick && !joins.waiting.empty();) {
    joinResult r = std::move(joins.waiting.front());
    joins.waiting.pop_front();
    --joins.inFlight;
    n += connected(r.ss) ? 1 : 0;
    r.ss->bank.accounts = std::move(r.accounts);
    takeCampaign(*r.ss, r.ss->hello.campaign(), r.camp);
    welcome(r.ss, r.player, r.cash, r.learned, r.toured, r.err);
  }
}

void Server::onReliable(base::TimePoint now, const std::shared_ptr<session>& ss, transport::Bytes data) {
  CityReliable m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    drop(ss, "bad message");
    return;
  }
  // The requests of a welcomed player go to features this server does not run yet; each of
  // them, like a request before the welcome, is ignored without an answer.
  switch (m.msg_case()) {
    case CityReliable::kRide:
      // Any ride message is the press of the ride key; its content is not read.
      if (ss->welcomed) pressRide(ss);
      return;
    case CityReliable::kHello:
      if (!ss->welcomed && !ss->joining) startJoin(now, ss, m.hello());
      return;
    case CityReliable::kBank:
      if (ss->welcomed) bankRequest(ss, m.bank());
      return;
    case CityReliable::kTaxi:
      if (ss->welcomed && (jobs.Bus || jobs.Taxi)) setTaxi(ss, m.taxi().on_duty());
      return;
    case CityReliable::kMetro:
      if (ss->welcomed) metroRequest(ss, m.metro());
      return;
    default: return;
  }
}

void Server::startJoin(base::TimePoint now, const std::shared_ptr<session>& ss, const kiv::city::CityHello& h) {
  if (h.protocol() != cfg.Protocol) {
    reject(now, ss, base::format("protocol %d, server speaks %d", h.protocol(), cfg.Protocol));
    return;
  }
  if (h.map_id() != world.ID) {
    reject(now, ss, base::format("map %q, server runs %q", h.map_id(), world.ID));
    return;
  }
  // Joins in flight count against the limit too, so a flood of hellos can neither fill the
  // money queue ahead of real money jobs nor run more bank calls than there are places.
  const auto inFlightCap = static_cast<std::uint64_t>(std::max<std::int64_t>(0, cfg.MaxPlayers));
  if (playerCount() >= cfg.MaxPlayers || joins.inFlight >= inFlightCap) {
    reject(now, ss, "city is full");
    return;
  }
  ss->joining = true;
  ss->hello = h;
  std::shared_ptr<Bank> b = bank;
  const std::string token = h.token(), name = h.name();
  const bool campaign = campaignRules.has_value() && h.campaign();
  Job job = [this, ss, b, token, name, campaign](const ledger::Context& ctx) -> Completion {
    auto res = std::make_shared<joinResult>();
    res->ss = ss;
    auto joined = b->Join(ctx, token, name);
    if (!joined) {
      res->err = joined.error();
    } else {
      res->player = joined->Player;
      res->cash = joined->Cash;
      auto d1 = b->Done(ctx, "tutorial:" + res->player);
      auto d2 = b->Done(ctx, "tutorial-skip:" + res->player);
      // A failed read never forces the tutorial on a player.
      res->learned = !d1 || !d2 || *d1 || *d2;
      if (!res->learned) res->toured = loadTour(ctx, res->player);
      if (campaign) res->camp = loadCampaign(ctx, res->player);
      res->accounts = loadAccounts(ctx, res->player);
    }
    return [this, res] { joins.waiting.push_back(std::move(*res)); };
  };
  ++joins.inFlight;
  if (!work->offer(std::move(job))) {
    --joins.inFlight;
    welcome(ss, "", 0, true, 0, base::Error("server busy"));
  }
}

void Server::welcome(const std::shared_ptr<session>& ss, const std::string& player, std::int64_t cash, bool learned,
                     std::int64_t touredBefore, const std::optional<base::Error>& err) {
  if (!connected(ss)) return;
  const base::TimePoint now = clock->now();
  ss->joining = false;
  if (err) {
    if (base::is(*err, ErrRefused)) {
      reject(now, ss, "bad token");
    } else {
      log.error("join", {{"err", *err}});
      reject(now, ss, "money service unavailable");
    }
    return;
  }
  if (playerCount() >= cfg.MaxPlayers) {
    reject(now, ss, "city is full");
    return;
  }
  if (auto old = players.find(player); old != players.end() && old->second != ss) {
    std::shared_ptr<session> was = old->second;
    drop(was, "joined again");
  }
  const kiv::city::CityHello& h = ss->hello;
  ss->player = player;
  ss->cash = cash;
  ss->lang = h.lang();
  players[player] = ss;

  const std::int64_t model = modelFor(vehicles, h.vehicle());
  if (model < 0 || static_cast<std::size_t>(model) >= vehicles.Models.size()) {
    // The vehicle loader always names a default; without one there is no car to give.
    log.error("join", {{"err", "no player vehicle model"}});
    reject(now, ss, "money service unavailable");
    return;
  }
  const sim::CarParams& params = vehicles.Models[static_cast<std::size_t>(model)];
  auto [x, y, hd] = spawnPoint(params);
  if (h.spread()) {
    std::tie(x, y, hd) = randomSpawn(params, x, y, hd);
  } else {
    std::tie(x, y, hd) = nearSpawn(params, x, y, hd);
  }
  const auto looks = static_cast<std::uint64_t>(std::max<std::int64_t>(1, person.Looks));
  ss->look = static_cast<std::int64_t>(rng.below(looks));
  ss->health = combat.Health;

  const std::uint32_t car = newID();
  const int zone = zoneOf(x);
  entZone[car] = zone;
  ss->welcomed = true;
  ++joins.welcomed;
  ss->conn->welcomed();

  kiv::city::CityReliable msg;
  kiv::city::CityWelcome& wm = *msg.mutable_welcome();
  wm.set_tick_rate(static_cast<std::uint32_t>(cfg.TickRate));
  wm.set_server_tick(tick);
  wm.set_snapshot_every(static_cast<std::uint32_t>(cfg.SnapshotEvery));
  wm.set_day_length(cfg.Day.Length);
  wm.set_day_start(cfg.Day.Start);
  wm.set_spawn_x(x);
  wm.set_spawn_y(y);
  wm.set_spawn_heading(hd);
  wm.set_model(static_cast<std::uint32_t>(model));
  wm.set_entity_id(car);
  // No gang holds a phone until that feature is loaded.
  for (const Point& p : places.Phones) {
    auto* ph = wm.add_phones();
    ph->set_x(p.X);
    ph->set_y(p.Y);
  }
  for (std::size_t i = 0; i < places.Banks.size(); ++i) {
    auto* br = wm.add_branches();
    br->set_x(places.Banks[i].X);
    br->set_y(places.Banks[i].Y);
    br->set_bank(i < banks.branchBank.size() ? banks.branchBank[i] : "");
  }
  ss->learned = learned;

  auto add = std::make_unique<Car>(NewCar(car, model, sim::NewState(params, x, y, hd)));
  const bool toured = startTour(ss, touredBefore, *add);
  if (h.on_foot()) {
    if (const putResult body = putOnFoot(ss, model, add->State, 0, false); body.ok) {
      add->Parked = true;
      npcs.parked.insert(car);
      wm.set_entity_id(body.id);
      wm.set_on_foot(true);
      wm.set_model(static_cast<std::uint32_t>(std::max<std::int64_t>(0, ss->look)));
      wm.set_spawn_x(body.x);
      wm.set_spawn_y(body.y);
    }
  }
  if (!ss->onFoot) {
    ss->avatar = car;
    avatars[car] = ss;
  }
  command c;
  c.add = std::move(add);
  zones[static_cast<std::size_t>(zone)].inbox.push_back(std::move(c));

  sendReliable(now, ss, msg);
  if (!connected(ss)) return;
  sendPanels(ss);
  drawThieves(*ss);
  if (toured) {
    sendTour(ss);
    if (!connected(ss)) return;
    notify(ss, tr(ss.get(), std::string("Tour: walk around the city — nobody will touch you. Backspace — \"got it, "
                                        "let's go\"")));
  } else if (h.tutorial() || (h.on_foot() && !ss->learned)) {
    startTutorial(ss);
  }
  log.info("player joined", {{"entity", ss->avatar},
                             {"on_foot", ss->onFoot},
                             {"model", params.ID},
                             {"x", x},
                             {"y", y},
                             {"cash", ss->cash},
                             {"players", playerCount()}});
  joinRace(ss);
}

// Respect comes first once the gangs feature sends it, then the bank, flats, businesses and cars.
void Server::sendPanels(const std::shared_ptr<session>& ss) { sendBank(ss, ""); }

}  // namespace city
