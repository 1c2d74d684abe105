// Taxis in process: the duty switch and its panel, the pickup wait by a hailing pedestrian,
// a fare's pay on arrival (damage penalty, tip, the hourly cap) and its failures, NPC taxis
// taking hailers, the hailers kept around free taxis, and fares paid exactly once through
// payOnce over a bank that loses answers while the money queue fills in bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include "city/server.h"
#include "city/server_fixture.h"
#include "mapgen/fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

// The tests count in ticks with this number, so it must equal the server's rate; scene checks
// that.
constexpr int tickRate = 30;

city::TaxiRules taxiRules() {
  city::TaxiRules r;
  r.Model = "taxi";
  r.Job = "fare";
  r.HailRadius = 25;
  r.HailMinDist = 6;
  r.Hailers = 2;
  r.HailTime = 25;
  r.PickupRadius = 4;
  r.PickupSpeed = 1;
  r.PickupTime = 1;  // 30 ticks
  // A tip needs an average of at least 4 blocks per second. Over the 100 blocks to the address 20
  // s make 5 and earn it, while 30 s make 3.3 and do not.
  r.TipSpeed = 4;
  r.TipShare = 0.2;
  r.DamagePenalty = 1;
  r.NPCStopShare = 1;
  r.NPCStopRadius = 10;
  r.NPCStopTime = 2;
  return r;
}

// The pay is 50 whatever the distance, and the deadline is 60 s, so the amounts in the tests
// follow from damage, tip and cap alone.
city::JobKind fareKind() {
  city::JobKind k;
  k.ID = "fare";
  k.MinDist = 0;
  k.MaxDist = 1000;
  k.TimeBase = 60;
  k.PayBase = 50;
  k.Text = "Take the passenger to {address}.";
  k.Goal = "taxi";
  return k;
}

// A bank that counts the taxi fares that took effect, per key, and can lose the answer of
// every n-th call after applying it, as a dropped connection would.
struct fareBank : city::LocalBank {
  std::map<std::string, int> applied;  // key -> times it took effect
  std::int64_t paid = 0;               // fare dollars booked to cash
  // With loseEvery at 0 no answer is lost and calls is not counted either, as the condition stops
  // before the increment.
  int loseEvery = 0, calls = 0;
  bool refuse = false;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    if (refuse && e.Reason == "taxi fare") return base::fail(ledger::ErrInvalid);
    // Asked before applying, because afterwards the key is there in any case. It tells a first
    // booking from a repeat under the same key, which must not be counted again.
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (r && !had && e.Key.starts_with("taxi:")) {
      ++applied[e.Key];
      for (const auto& p : e.Postings)
        if (p.Account.starts_with("cash:")) paid += p.Amount;
    }
    // The entry is already booked when this failure is returned. The caller cannot tell it from a
    // booking that did not happen and has to offer the same key again.
    if (loseEvery > 0 && ++calls % loseEvery == 0) return base::fail("read meta answer: connection reset");
    return r;
  }
};

// One welcomed player in a taxi at the origin; the only address lies 100 blocks east.
struct scene {
  fixture fx;
  client ann;
  std::int64_t taxi = -1, sedan = -1;
  // Rules, jobs and addresses are set before the player says hello, so the join already runs under
  // them. The bank is optional and lets a test make payments fail.
  explicit scene(std::shared_ptr<city::LocalBank> bank = nullptr, const std::string& vehicle = "taxi")
      : fx({}, {}, servertest::roadMap(), {}, std::move(bank)) {
    city::Server& s = *fx.srv;
    EXPECT_EQ(s.cfg.TickRate, tickRate);
    s.jobs.TargetRadius = 4;
    s.jobs.TargetMaxSpeed = 2.5;
    s.jobs.Jobs = {fareKind()};
    s.jobs.Taxi = taxiRules();
    s.places.Addresses = {{100, 0, "a"}};
    taxi = s.modelIndex("taxi");
    sedan = s.modelIndex("sedan");
    ann = fx.open();
    fx.tick();
    auto h = servertest::hello("ann");
    h.set_vehicle(vehicle);
    fx.sendHello(ann, h);
    fx.tick();
    fx.pump();
    fx.tick();
    EXPECT_TRUE(ann.ss->welcomed && !ann.ss->onFoot);
    s.tick = 1000;
    ann.listen(fx.now());
  }
  city::Server& srv() { return *fx.srv; }
  city::session& me() { return *ann.ss; }
  double fullDurability() const { return fx.srv->vehicles.Models[static_cast<std::size_t>(taxi)].Durability; }
  // Builds a view by hand; nothing here moves the real car. An id of 0 stands for the player's own
  // avatar, and the model is the taxi unless the caller changes it.
  city::carView car(double x, double y, double v = 0, std::uint32_t id = 0) {
    city::carView c;
    c.ID = id != 0 ? id : ann.ss->avatar;
    c.Model = taxi;
    c.State.X = x;
    c.State.Y = y;
    c.State.VX = v;
    c.State.Durability = fullDurability();
    return c;
  }
  // A hailing pedestrian the server knows, in zone 0.
  traffic::Walker hailer(std::uint32_t id, double x, double y, double hail = 10) {
    traffic::Walker w;
    w.ID = id;
    w.X = x;
    w.Y = y;
    w.Hail = hail;
    fx.srv->walkers[id] = 0;
    fx.srv->ids.insert(id);
    return w;
  }
  // One tick of the jobs step on w, which is then the latest view.
  void step(const city::world& w) {
    // Only the jobs step runs, without the simulation, so cars and people stay where the test put
    // them. The counter moves on afterwards: what happened in this step carries the number tick -
    // 1.
    fx.srv->last = w;
    fx.srv->jobsTick(w, {});
    ++fx.srv->tick;
  }
  // Runs the waiting bank work and then handles the answers it queued, without a tick. The tick
  // counter and the world stay as they are.
  void settle() {
    fx.pump();
    while (auto ev = fx.srv->events.tryPop()) fx.srv->handle(fx.now(), *ev);
  }
  struct heardNow {
    std::vector<std::string> notices;
    std::vector<kiv::city::CityTaxi> panels;
  };
  // Keeps the notices of job messages that are no longer active, so progress reports of a running
  // job do not show up. A job that ends without a text gives an empty string. Listening consumes
  // the messages, including the kinds not returned.
  heardNow heard() {
    heardNow h;
    for (const auto& m : ann.listen(fx.now()).reliable) {
      if (m.has_job() && !m.job().active()) h.notices.push_back(m.job().notice());
      if (m.has_taxi()) h.panels.push_back(m.taxi());
    }
    return h;
  }
  std::vector<std::string> notices() { return heard().notices; }
  std::int64_t cash() { return *fx.srv->bank->Balance(ledger::Context(), ledger::Cash(ann.ss->player)); }
  // The commands the zones got since the last call.
  std::vector<city::command> inbox() {
    std::vector<city::command> out;
    for (city::Zone& z : fx.srv->zones) {
      // Commands are moved out because they can own a car and cannot be copied.
      for (auto& c : z.inbox) out.push_back(std::move(c));
      z.inbox.clear();
    }
    return out;
  }
  // Duty is kept as the id of the duty car, with 0 for off duty. Setting it directly avoids the
  // notice and the panel that setTaxi sends.
  void onDuty() { me().bus.taxiCar = me().avatar; }
  // Picks up a fare at the origin: on duty, standing by a hailer until the job is given.
  void pickUp() {
    onDuty();
    city::world w;
    w.cars.push_back(car(0, 0));
    w.people.push_back(hailer(900, 2, 0));
    // The wait lasts 1 s, so the job appears at the 30th step at the latest. The hailer is 2
    // blocks away, inside the pickup radius of 4.
    for (int i = 0; i < tickRate && !me().jobs.job; ++i) step(w);
    ASSERT_TRUE(me().jobs.job);
    heard();
    inbox();
  }
};

// The switch looks at the car in the last world view, not at what the player asked for at the
// join. Without a view, on foot or in another model it refuses. A player already on duty who asks
// from the wrong car gets the refusal and also loses the duty, hence two notices.
TEST(SetTaxi, DutyNoticesAndThePanel) {
  struct tc {
    const char* name;
    std::string vehicle;  // the car the player drives; "" on foot
    std::string model;    // the taxi block's model
    bool view;            // a world view exists
    bool onDuty;          // before the request
    bool request;
    std::vector<std::string> want;
    bool after;
  };
  const tc cases[] = {
      {"taxi: on", "taxi", "taxi", true, false, true, {"On duty: stop by someone hailing"}, true},
      {"taxi: on again changes nothing", "taxi", "taxi", true, true, true, {}, true},
      {"taxi: off", "taxi", "taxi", true, true, false, {"Off duty"}, false},
      {"taxi: off again changes nothing", "taxi", "taxi", true, false, false, {}, false},
      {"another car", "sedan", "taxi", true, false, true, {"You can go on duty only in a taxi or a bus"}, false},
      {"another car while on duty",
       "sedan",
       "taxi",
       true,
       true,
       true,
       {"You can go on duty only in a taxi or a bus", "Off duty"},
       false},
      {"on foot", "", "taxi", true, false, true, {"You can go on duty only in a taxi or a bus"}, false},
      {"no such taxi model",
       "taxi",
       "rickshaw",
       true,
       false,
       true,
       {"You can go on duty only in a taxi or a bus"},
       false},
      {"no world view yet", "taxi", "taxi", false, false, true, {"You can go on duty only in a taxi or a bus"}, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    s.srv().jobs.Taxi->Model = c.model;
    city::world w;
    city::carView v = s.car(0, 0);
    v.Model = c.vehicle == "sedan" ? s.sedan : s.taxi;
    if (!c.vehicle.empty()) w.cars.push_back(v);
    s.me().onFoot = c.vehicle.empty();
    // An absent view is a state of its own, as before the first tick, and differs from a view
    // without cars.
    if (c.view)
      s.srv().last = w;
    else
      s.srv().last.reset();
    if (c.onDuty) s.onDuty();
    s.srv().setTaxi(s.ann.ss, c.request);
    auto h = s.heard();
    EXPECT_EQ(h.notices, c.want);
    ASSERT_EQ(h.panels.size(), 1u) << "the panel is always sent";
    EXPECT_EQ(h.panels[0].on_duty(), c.after);
    EXPECT_EQ(h.panels[0].passengers(), 0u);
    EXPECT_EQ(h.panels[0].seats(), 0u);
    EXPECT_EQ(s.me().bus.taxiCar, c.after ? s.me().avatar : 0u);
  }
}

TEST(SetTaxi, RequestsBeforeTheWelcomeOrWithoutRulesAreIgnored) {
  kiv::city::CityReliable m;
  m.mutable_taxi()->set_on_duty(true);
  {
    scene s;
    s.srv().jobs.Taxi.reset();
    // The switch serves taxis and buses, so both sets of rules must be gone before the request is
    // ignored.
    s.srv().jobs.Bus.reset();
    s.fx.sendReliable(s.ann, m);
    s.fx.tick();
    EXPECT_TRUE(s.heard().panels.empty());
    EXPECT_EQ(s.me().bus.taxiCar, 0u);
  }
  scene s;
  // Opened but without a hello, so the session exists and is not welcomed. Its request gets no
  // panel in reply.
  client bob = s.fx.open();
  s.fx.tick();
  s.fx.sendReliable(bob, m);
  s.fx.tick();
  for (const auto& r : bob.listen(s.fx.now()).reliable) EXPECT_FALSE(r.has_taxi());
  // Through the dispatcher once welcomed: on duty in the taxi the last tick saw.
  s.fx.tick();
  s.heard();
  s.fx.sendReliable(s.ann, m);
  s.fx.tick();
  auto h = s.heard();
  EXPECT_EQ(h.notices, std::vector<std::string>{"On duty: stop by someone hailing"});
  ASSERT_EQ(h.panels.size(), 1u);
  EXPECT_TRUE(h.panels[0].on_duty());
}

// Duty belongs to one car. When the avatar no longer equals the duty car, the step clears it and
// sends the panel, so the client's switch follows, but it shows no notice. While they match,
// nothing is sent.
TEST(TaxiTick, LeavingTheDutyCarEndsTheDutySilently) {
  scene s;
  s.onDuty();
  const std::uint32_t taxi = s.me().avatar;
  city::world w;
  w.cars.push_back(s.car(0, 0));
  s.step(w);
  EXPECT_TRUE(s.heard().panels.empty());
  s.me().avatar = taxi + 1000;  // now in another body
  s.step(w);
  auto h = s.heard();
  EXPECT_TRUE(h.notices.empty());
  ASSERT_EQ(h.panels.size(), 1u);
  EXPECT_FALSE(h.panels[0].on_duty());
  EXPECT_EQ(s.me().bus.taxiCar, 0u);
}

// The wait is 30 steps without a break at one hailer, so it completes at step 29. Twenty steps at
// speed 3, above the allowed 1, move that to 49, and so does a nearer hailer who appears at step
// 20. When the hour's cap is used up, the wait completes at steps 29 and 59 and is refused both
// times.
TEST(Pickup, TheWaitByAHailer) {
  struct tc {
    const char* name;
    int movingTicks;  // first ticks above pickup_speed
    int nearerAt;     // tick a nearer hailer appears; -1 never
    double hailerAt;  // blocks east of the taxi
    bool onDuty, wanted, capped;
    int wantTick;          // tick of the pickup (0-based step count); -1: none
    std::uint32_t wantID;  // who was picked up
    std::size_t capNotices;
    bool noKind = false;  // the block names a job kind jobs.json lacks
  };
  const tc cases[] = {
      {"stands by a hailer", 0, -1, 3, true, false, false, 29, 900, 0},
      {"too fast, then the wait starts again", 20, -1, 3, true, false, false, 49, 900, 0},
      {"a nearer hailer restarts the wait", 0, 20, 3, true, false, false, 49, 901, 0},
      {"hailer beyond pickup_radius", 0, -1, 5, true, false, false, -1, 0, 0},
      {"off duty", 0, -1, 3, false, false, false, -1, 0, 0},
      {"wanted", 0, -1, 3, true, true, false, -1, 0, 0},
      {"capped: refused each time the wait completes", 0, -1, 3, true, false, true, -1, 0, 2},
      {"no fare kind: the hailer hails on", 0, -1, 3, true, false, false, -1, 0, 0, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    if (c.onDuty) s.onDuty();
    s.me().wanted.level = c.wanted ? 1 : 0;
    if (c.noKind) s.srv().jobs.Taxi->Job = "limousine";
    if (c.capped) {
      // Uses up the whole allowance of 10 for this hour, so nothing is left for a fare.
      s.srv().eco.WorkPerHour = 10;
      s.srv().workPay(s.me().player, "fare", 10);
    }
    int picked = -1;
    for (int t = 0; t < 70 && picked < 0; ++t) {
      city::world w;
      w.cars.push_back(s.car(0, 0, t < c.movingTicks ? 3 : 0));
      // The view is rebuilt for each step, as its contents change with the step number.
      w.people.push_back(s.hailer(900, c.hailerAt, 0));
      if (c.nearerAt >= 0 && t >= c.nearerAt) w.people.push_back(s.hailer(901, 1, 0));
      s.step(w);
      if (s.me().jobs.job) picked = t;
    }
    EXPECT_EQ(picked, c.wantTick);
    std::size_t capNotices = 0;
    for (const auto& n : s.notices()) capNotices += n == "Enough for this hour: passengers won't get in";
    EXPECT_EQ(capNotices, c.capNotices);
    if (c.wantTick < 0) {
      EXPECT_TRUE(s.srv().walkers.contains(900)) << "nobody got in";
      continue;
    }
    EXPECT_FALSE(s.srv().walkers.contains(c.wantID)) << "the passenger left the street";
    bool dropped = false;
    // The server forgets the pedestrian itself, but the zone holds it as well and needs its own
    // command to remove it.
    for (const auto& cmd : s.inbox()) dropped |= cmd.dropWalker == c.wantID;
    EXPECT_TRUE(dropped);
    const city::job& j = *s.me().jobs.job;
    EXPECT_EQ(j.car, s.me().avatar);
    // The step has already moved the counter on, so the pickup happened one tick before the
    // present number.
    EXPECT_EQ(j.started, s.srv().tick - 1);
    EXPECT_EQ(j.startDur, s.fullDurability());
    EXPECT_EQ(j.dist, 100);
    EXPECT_EQ(j.pay, 50);
  }
}

// The pay is 50 * (1 - lost share * penalty): 10 % damage gives 45, half gives 25, and half at a
// penalty of 2 gives nothing. The tip of 0.2 * 50 = 10 needs an undamaged car as well as speed.
// The taxi has arrived within 1.5 * 4 = 6 blocks at no more than 2.5: 94.5 is 5.5 away and counts,
// 90 does not.
TEST(WorkRide, ArrivalPayDamageTipAndFailures) {
  struct tc {
    const char* name;
    double x, v;        // where the taxi stands and how fast
    double damage;      // durability lost as a share of the model's
    double penalty;     // damage_penalty
    double secs;        // since the pickup
    bool gone, onFoot;  // the car is missing; the player left it
    std::int64_t wanted;
    // An arrival first ends the job with an empty notice, and the amount is told once the bank has
    // booked it. Failures tell their reason at once, and nothing follows.
    std::vector<std::string> want, after;  // notices before and after the bank answered
    std::int64_t paid;
    bool stays;  // the job goes on
  };
  const tc cases[] = {
      {"fast and undamaged: tip", 100, 0, 0, 1, 20, false, false, 0, {""}, {"Arrived! Fare $60 (tips $10)"}, 60, false},
      {"any damage: no tip", 100, 0, 0.1, 1, 20, false, false, 0, {""}, {"Arrived! Fare $45"}, 45, false},
      {"half damage halves the pay", 100, 0, 0.5, 1, 20, false, false, 0, {""}, {"Arrived! Fare $25"}, 25, false},
      {"a penalty of 2: nobody pays",
       100,
       0,
       0.5,
       2,
       20,
       false,
       false,
       0,
       {"The passenger got out: nobody pays for a ride like that"},
       {},
       0,
       false},
      {"slow: no tip", 100, 0, 0, 1, 30, false, false, 0, {""}, {"Arrived! Fare $50"}, 50, false},
      {"near enough: 1.5 target radii", 94.5, 0, 0, 1, 30, false, false, 0, {""}, {"Arrived! Fare $50"}, 50, false},
      {"not there yet", 90, 0, 0, 1, 20, false, false, 0, {}, {}, 0, true},
      {"too fast at the target", 100, 3, 0, 1, 20, false, false, 0, {}, {}, 0, true},
      {"the car is gone", 100, 0, 0, 1, 20, true, true, 0, {"The passenger left without paying"}, {}, 0, false},
      {"the player got out", 100, 0, 0, 1, 20, false, true, 0, {"The passenger left without paying"}, {}, 0, false},
      {"the deadline",
       100,
       0,
       0,
       1,
       61,
       false,
       false,
       0,
       {"The passenger got tired of waiting and left"},
       {},
       0,
       false},
      {"wanted, past the deadline",
       100,
       0,
       0,
       1,
       61,
       false,
       false,
       1,
       {"The passenger got scared of the police and ran"},
       {},
       0,
       false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    s.srv().jobs.Taxi->DamagePenalty = c.penalty;
    s.pickUp();
    const std::int64_t before = s.cash();
    city::job& j = *s.me().jobs.job;
    // Jumps straight to the wanted riding time instead of stepping there. At 61 s the taxi already
    // stands at its target, so the case shows that the deadline is checked before the arrival; the
    // last case shows that the police come before the deadline.
    s.srv().tick = j.started + static_cast<std::uint32_t>(c.secs * tickRate);
    s.me().wanted.level = c.wanted;
    city::world w;
    city::carView v = s.car(c.x, 0, c.v);
    // The damage is a share of the model's full durability, the value the job noted at the pickup.
    v.State.Durability -= c.damage * s.fullDurability();
    if (!c.gone) w.cars.push_back(v);
    if (c.onFoot) {
      s.me().onFoot = true;
      city::personView p;
      // The player gets a new body on foot. The taxi's view was built beforehand and keeps the old
      // id, so the car can still stand at the target while its driver has left it.
      p.ID = s.me().avatar = v.ID + 1000;
      w.foot.push_back(p);
    }
    s.step(w);
    EXPECT_EQ(s.notices(), c.want);
    EXPECT_EQ(s.me().jobs.job.has_value(), c.stays) << "the fare job ends at once";
    s.settle();
    EXPECT_EQ(s.notices(), c.after) << "the pay notice follows the bank's answer";
    EXPECT_EQ(s.cash() - before, c.paid);
    // A fare that was not paid must not show up in the run's earnings either, so this is 0 in the
    // failing cases.
    EXPECT_EQ(s.srv().jobRun.workKinds["taxi"], c.paid);
  }
}

// The earning counts against the hourly cap before the bank has answered, so a refusal has to give
// it back. Otherwise a player would lose part of the hour to a fare that paid nothing.
TEST(WorkRide, ARefusedFareTakesTheEarningBackAndTheCapCutsTheFare) {
  auto bank = std::make_shared<fareBank>();
  scene s(bank);
  s.srv().eco.WorkPerHour = 1000;
  s.pickUp();
  bank->refuse = true;
  // After 30 s there is no tip, so the amount at stake is the plain 50.
  s.srv().tick = s.me().jobs.job->started + 30 * tickRate;
  city::world w;
  w.cars.push_back(s.car(100, 0));
  s.step(w);
  s.settle();
  EXPECT_EQ(s.notices(), (std::vector<std::string>{"", "That didn't work, try again"}));
  EXPECT_FALSE(s.me().jobs.job);
  EXPECT_EQ(s.srv().workLeft(s.me().player), 1000) << "the cap earning is taken back";
  // Capped at 20: the fare pays what the hour has left.
  bank->refuse = false;
  // 980 of the 1000 are now used. The next fare is worth 50 but pays the remaining 20, and the
  // notice names the reduced sum.
  s.srv().workPay(s.me().player, "fare", 980);
  s.srv().tick += 60 * tickRate;
  s.pickUp();
  const std::int64_t before = s.cash();
  s.srv().tick = s.me().jobs.job->started + 30 * tickRate;
  s.step(w);
  s.settle();
  EXPECT_EQ(s.notices(), (std::vector<std::string>{"", "Arrived! Fare $20"}));
  EXPECT_EQ(s.cash() - before, 20);
}

// A hailer is noted in taxiSeen whether the taxi halts or passes, and that is the one chance.
// Share 1 makes the halt certain and share 0 rules it out, so the outcome does not depend on
// chance.
TEST(NPCTaxis, OneChancePerHailerAndTakenOnlyWhenStillNear) {
  struct tc {
    const char* name;
    double share;
    double laterAt;  // where the hailer stands when the halt ends
    bool taken;
  };
  const tc cases[] = {
      {"halts and takes the hailer", 1, 5, true},
      {"the hailer walked off", 1, 16, false},
      {"passes without halting", 0, 5, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    s.srv().jobs.Taxi->NPCStopShare = c.share;
    const std::uint32_t npc = 5000;
    s.srv().npcs.npc.insert(npc);
    s.srv().entZone[npc] = 0;
    auto view = [&](double hx) {
      city::world w;
      w.cars.push_back(s.car(0, 0, 0, npc));
      w.people.push_back(s.hailer(900, hx, 0));
      return w;
    };
    s.step(view(5));
    int yields = 0;
    // The halt is an ordinary yield command to the taxi, here for the 2 s of NPCStopTime.
    for (const auto& cmd : s.inbox()) yields += cmd.yield == npc && cmd.yieldFor == 2;
    EXPECT_EQ(yields, c.share > 0 ? 1 : 0);
    EXPECT_TRUE(s.srv().taxis.taxiSeen.contains(900));
    // The halt lasts 2 s; meanwhile the hailer gets no second chance.
    for (int t = 1; t < 2 * tickRate; ++t) s.step(view(5));
    for (const auto& cmd : s.inbox()) EXPECT_EQ(cmd.yield, 0u);
    EXPECT_TRUE(s.srv().walkers.contains(900));
    // Step 60, the end of the halt: the first step and the 59 of the loop came before it. Only now
    // is the hailer's place looked at again; 5 blocks is near enough, 16 is not.
    s.step(view(c.laterAt));
    EXPECT_EQ(s.srv().walkers.contains(900), !c.taken);
    EXPECT_TRUE(s.srv().taxis.taxiStops.empty());
    // A pedestrian that stops hailing is forgotten.
    city::world none;
    none.cars.push_back(s.car(0, 0, 0, npc));
    s.step(none);
    // An empty set means that the same pedestrian would get a new chance when hailing again.
    EXPECT_TRUE(s.srv().taxis.taxiSeen.empty());
  }
}

// A free taxi is topped up to 2 hailers, so those who already hail nearby are subtracted. An NPC
// taxi counts as free here, and a player's taxi does when it is on duty and has no fare.
TEST(NewHailers, FreeTaxisGetHailersFromThePedestriansAround) {
  struct tc {
    const char* name;
    bool npc;          // an NPC taxi, else the player's
    bool onDuty, job;  // the player's taxi
    int hailingNear;   // already hailing within hail_radius
    std::size_t want;  // hail commands
  };
  const tc cases[] = {
      {"an NPC taxi", true, false, false, 0, 2},
      {"an NPC taxi with one hailer", true, false, false, 1, 1},
      {"an NPC taxi with its hailers", true, false, false, 2, 0},
      {"a player's taxi on duty", false, true, false, 0, 2},
      {"a player's taxi off duty", false, false, false, 0, 0},
      {"a player's taxi with a fare", false, true, true, 0, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    s.srv().cfg.Traffic.EveryTicks = 1;
    const std::uint32_t npc = 5000;
    s.srv().npcs.npc.insert(npc);
    if (c.onDuty) s.onDuty();
    if (c.job) {
      city::job j;
      // Points into the server's own job list, so that list must not change while the job exists.
      j.kind = &s.srv().jobs.Jobs[0];
      j.car = s.me().avatar;
      // Far from the taxi, so the fare does not end during the step.
      j.tx = 500;
      s.me().jobs.job = j;
    }
    s.srv().jobs.Taxi->PickupRadius = 0;  // nobody is picked up here
    city::world w;
    city::carView taxi = s.car(0, 0, 0, c.npc ? npc : 0);
    w.cars.push_back(taxi);
    if (!c.npc) w.cars.back().ID = s.me().avatar;
    std::uint32_t id = 100;
    // Adds a pedestrian who is not hailing, x blocks along the axis from the taxi, lets dress
    // change one trait and returns the new id.
    auto walker = [&](double x, auto&& dress) {
      traffic::Walker p = s.hailer(++id, x, 0, 0);
      dress(p);
      w.people.push_back(p);
      return id;
    };
    auto plain = [](traffic::Walker&) {};
    // Three fit for at most two places, so the choice may vary. The test therefore checks the
    // number and that nobody outside this list was chosen.
    std::vector<std::uint32_t> fit = {walker(10, plain), walker(-20, plain), walker(0.5 + 24.5, plain)};
    walker(3, plain);   // nearer than hail_min_dist
    walker(30, plain);  // beyond hail_radius
    // These eight stand at a good distance, and each has a single trait that rules it out, so a
    // missing condition would make one of them eligible.
    walker(12, [](traffic::Walker& p) { p.Officer = true; });
    walker(12, [](traffic::Walker& p) { p.Criminal = true; });
    walker(12, [](traffic::Walker& p) { p.Gang = "hawks"; });
    walker(12, [](traffic::Walker& p) { p.Vitals.Dead = true; });
    walker(12, [](traffic::Walker& p) { p.Down = 1; });
    walker(12, [](traffic::Walker& p) { p.Flee = 1; });
    walker(12, [](traffic::Walker& p) { p.Fight = 1; });
    walker(12, [](traffic::Walker& p) { p.Level = 1; });
    // At 8 and 9 blocks they count towards the two wanted hailers and must not be told to hail
    // again, so they are not in fit.
    for (int i = 0; i < c.hailingNear; ++i) walker(8 + i, [](traffic::Walker& p) { p.Hail = 5; });
    s.srv().tick = 1000;
    s.step(w);
    std::vector<std::uint32_t> hailed;
    for (const auto& cmd : s.inbox())
      if (cmd.hail != 0) {
        hailed.push_back(cmd.hail);
        EXPECT_EQ(cmd.hailFor, 25);
      }
    EXPECT_EQ(hailed.size(), c.want);
    for (std::uint32_t h : hailed) EXPECT_NE(std::find(fit.begin(), fit.end(), h), fit.end()) << h;
  }
}

// Fares of several drivers while the money queue is full now and then and the bank loses
// every third answer after applying it: each fare is booked once, and the fares each driver
// was told are what its cash got.
TEST(TaxiPay, EveryFareOnceAndAsTold) {
  auto bank = std::make_shared<fareBank>();
  bank->loseEvery = 3;
  scene s(bank);
  city::Server& srv = s.srv();
  srv.jobs.Taxi->PickupTime = 0.1;
  std::vector<client> drivers = {s.ann};
  for (int i = 0; i < 3; ++i) {
    client c = s.fx.open();
    s.fx.tick();
    auto h = servertest::hello("d" + std::to_string(i));
    h.set_vehicle("taxi");
    s.fx.sendHello(c, h);
    s.fx.tick();
    s.fx.pump();
    s.fx.tick();
    ASSERT_TRUE(c.ss->welcomed);
    drivers.push_back(c);
  }
  srv.tick = 1000;
  std::vector<std::int64_t> start, told(drivers.size(), 0);
  for (auto& d : drivers) {
    d.ss->bus.taxiCar = d.ss->avatar;
    start.push_back(*srv.bank->Balance(ledger::Context(), ledger::Cash(d.ss->player)));
    // Discards what joining sent, so the sums below start with the first fare.
    d.listen(s.fx.now());
  }
  // Captures the total. A tip is part of it and is named behind it, so "Fare $60 (tips $10)" adds
  // 60.
  const std::regex fare("Arrived! Fare \\$(\\d+)");
  int fares = 0, metFull = 0;
  const auto noop = [](const ledger::Context&) -> city::Completion { return {}; };
  for (int round = 0; round < 12; ++round) {
    const bool full = round % 3 == 1;
    // Pick up: each driver stands by a hailer of its own.
    for (int t = 0; t < tickRate; ++t) {
      city::world w;
      for (std::size_t i = 0; i < drivers.size(); ++i) {
        // The taxis stand 1000 blocks apart, so a hailer is within reach of one driver only.
        w.cars.push_back(s.car(1000.0 * static_cast<double>(i), 0, 0, drivers[i].ss->avatar));
        if (!drivers[i].ss->jobs.job)
          w.people.push_back(s.hailer(static_cast<std::uint32_t>(10000 + 100 * round + i), 1000.0 * i + 2, 0));
      }
      s.step(w);
    }
    // Deliver: every driver at its target at once, after 30 s.
    srv.tick += 30 * tickRate;
    city::world w;
    for (std::size_t i = 0; i < drivers.size(); ++i) {
      ASSERT_TRUE(drivers[i].ss->jobs.job) << round << " " << i;
      const city::job& j = *drivers[i].ss->jobs.job;
      w.cars.push_back(s.car(j.tx, j.ty, 0, drivers[i].ss->avatar));
    }
    // Empty work fills the queue until it refuses more, in rounds 1, 4, 7 and 10. The fares of the
    // next step then find no place in it.
    if (full)
      while (srv.work->offer(noop)) {
      }
    s.step(w);
    // Counts the round only if all four fares are waiting and the queue is still full, which shows
    // that the case was really met.
    if (full) metFull += srv.once->pending() == drivers.size() && !srv.work->offer(noop);
    // The money settles over retries, with the queue free again.
    for (int t = 0; t < 200; ++t) {
      // Retries depend on the clock, so it has to move. 200 turns of half a second give them 100
      // s, and the loop ends early once nothing is pending.
      s.fx.clock.advance(std::chrono::milliseconds(500));
      s.settle();
      srv.once->retry(s.fx.now());
      if (srv.once->pending() == 0) break;
    }
    ASSERT_EQ(srv.once->pending(), 0u);
    for (std::size_t i = 0; i < drivers.size(); ++i)
      for (const auto& m : drivers[i].listen(s.fx.now()).reliable) {
        std::smatch got;
        if (!m.has_job() || !std::regex_search(m.job().notice(), got, fare)) continue;
        told[i] += std::stoll(got[1]);
        ++fares;
      }
    // Acknowledgements keep the reliable window open.
    for (auto& d : drivers) {
      city::event ev;
      ev.s = d.ss;
      ev.packet = d.datagram(s.fx.now());
      srv.handle(s.fx.now(), ev);
    }
  }
  EXPECT_EQ(fares, 12 * static_cast<int>(drivers.size()));
  EXPECT_GT(metFull, 0) << "some fares met a full queue";
  // Calls include the repeats, while the map of applied keys holds one entry per fare.
  EXPECT_GT(bank->calls, fares) << "some answers were lost and the fares offered again";
  EXPECT_EQ(static_cast<int>(bank->applied.size()), fares) << "one entry per fare";
  // The count would reach 2 if a repeated offer were booked a second time under its key.
  for (const auto& [key, n] : bank->applied) EXPECT_EQ(n, 1) << key;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    const std::int64_t cash = *srv.bank->Balance(ledger::Context(), ledger::Cash(drivers[i].ss->player));
    EXPECT_EQ(cash - start[i], told[i]) << drivers[i].ss->player;
    total += told[i];
  }
  EXPECT_EQ(bank->paid, total);
}

}  // namespace

namespace {

// On a small generated city, where a passenger can be let out on a sidewalk: arrival, a fare
// that fails and a driver who leaves the game all put the passenger back on foot.
TEST(WorkRide, ThePassengerGetsOutOnFoot) {
  struct tc {
    const char* name;
    bool arrive, wanted, leave;
  };
  const tc cases[] = {
      {"arrival", true, false, false},
      {"the police", false, true, false},
      {"the driver leaves the game", false, false, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = mapgen::fixture::smallCity("city-taxi");
    // The map and the lanes are both loaded from the generated city, so there are sidewalks to get
    // out on.
    fixture fx([](city::Config& cfg) { cfg.Traffic.EveryTicks = 0; }, {}, mapdata::Load(dir).value(),
               traffic::Load(dir).value());
    city::Server& srv = *fx.srv;
    srv.jobs.TargetRadius = 4;
    srv.jobs.TargetMaxSpeed = 2.5;
    srv.jobs.Jobs = {fareKind()};
    srv.jobs.Taxi = taxiRules();
    client ann = fx.open();
    fx.tick();
    auto h = servertest::hello("ann");
    // This world is not the road map of the other tests, so the hello carries the id of the
    // generated one.
    h.set_map_id(srv.world.ID);
    h.set_vehicle("taxi");
    fx.sendHello(ann, h);
    // Several turns, since the hello, its answer and the first view that shows the car each need a
    // step of their own.
    for (int i = 0; i < 4; ++i) {
      fx.tick();
      fx.pump();
    }
    ASSERT_TRUE(ann.ss->welcomed && srv.last);
    // Points into the last view and stays valid because no tick replaces that view before the end
    // of the case.
    const city::carView* car = srv.carIn(*srv.last, ann.ss->avatar);
    ASSERT_NE(car, nullptr);
    // The fare is put together by hand, without a hailer. The passenger exists just as this job,
    // so getting out has to create a new pedestrian.
    city::job j;
    j.kind = &srv.jobs.Jobs[0];
    j.target = true;
    // On arrival the target is the car's own place; otherwise it is 200 blocks away, so the ride
    // can end only through the police or the drop.
    j.tx = car->State.X + (c.arrive ? 0 : 200);
    j.ty = car->State.Y;
    j.car = car->ID;
    j.pay = 50;
    // Half a minute into the ride, before the deadline of 60 s. The counter is still below 900
    // here, so the value wraps around in unsigned arithmetic, and tick - started comes out as 900
    // all the same.
    j.started = srv.tick - 30 * tickRate;
    j.startDur = car->State.Durability;
    ann.ss->jobs.job = j;
    ann.ss->bus.taxiCar = car->ID;
    ann.ss->wanted.level = c.wanted ? 1 : 0;
    const std::size_t before = srv.walkers.size();
    if (c.leave) {
      // Leaving takes another path than the jobs step: the drop itself has to end the fare and let
      // the passenger out.
      srv.drop(ann.ss, "closed");
    } else {
      srv.jobsTick(*srv.last, {});
    }
    // One more walker than before is the passenger; a fare that ended without letting anyone out
    // would leave the number unchanged.
    EXPECT_EQ(srv.walkers.size(), before + 1) << "the passenger is a pedestrian again";
    if (!c.leave) {
      EXPECT_FALSE(ann.ss->jobs.job);
    }
  }
}

}  // namespace
