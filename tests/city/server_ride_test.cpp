// Hitch rides in process: the car in reach, the ask, the driver's key and the let-in on the
// ride step's view, the ride step's ways out, the passenger's snapshots, disconnects on either
// side; and the NPC riders of standing NPC cars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::carOf;
using servertest::bodyOf;
using servertest::notices;

// The asked flags of the ride messages heard, in order.
std::vector<bool> rideMessages(const servertest::heard& h) {
  std::vector<bool> out;
  for (const auto& m : h.reliable)
    if (m.has_ride()) out.push_back(m.ride().asked());
  return out;
}

kiv::city::CityReliable rideKey() {
  kiv::city::CityReliable m;
  m.mutable_ride()->set_asked(true);  // never read
  return m;
}

// dan drives his car; ann stands on foot beside its left door, in a view of the test's own
// (the last tick's view, with ann moved there and the car standing).
struct rideScene {
  fixture fx;
  client dan, ann;
  std::uint32_t car = 0, body = 0;
  city::world w;

  explicit rideScene(const std::function<void(city::Config&)>& tune = {}) : fx(tune) {
    dan = fx.join("dan");
    ann = fx.join("ann", true);
    car = dan.ss->avatar;
    body = ann.ss->avatar;
    w = *fx.srv->last;
    city::carView* c = carOf(w, car);
    city::personView* me = bodyOf(w, body);
    EXPECT_TRUE(c != nullptr && me != nullptr);
    c->State.VX = c->State.VY = 0;
    besideCar(*me, *c);
    w.changed();
    dan.listen(fx.now());
    ann.listen(fx.now());
  }
  // Puts the person just outside the car's left side.
  void besideCar(city::personView& me, const city::carView& c) const {
    const double a = fx.srv->vehicles.Models[static_cast<std::size_t>(c.Model)].Width / 2 + 0.3;
    me.State.X = c.State.X - std::sin(c.State.H) * a;
    me.State.Y = c.State.Y + std::cos(c.State.H) * a;
    me.State.Level = c.State.Level;
  }
  city::carView& carView() { return *carOf(w, car); }
  city::personView& me() { return *bodyOf(w, body); }
  void ask() { fx.srv->askRide(ann.ss, w); }
  // The driver's key on the view w, as if it were the last tick's.
  void press(client& c) {
    fx.srv->last = w;
    fx.srv->pressRide(c.ss);
  }
  // ann asks, dan's key accepts and the ride step lets her in.
  void ride() {
    ask();
    press(dan);
    fx.srv->rideTick(w);
    ASSERT_EQ(ann.ss->hitch.ride, car);
    dan.listen(fx.now());
    ann.listen(fx.now());
  }
};

TEST(Ride, TheCarInReach) {
  struct Case {
    const char* name;
    std::function<void(rideScene&, city::world&)> tune;
    int want;  // index of the car in w.cars; -1: none
  };
  const Case cases[] = {
      {"beside a standing car", [](rideScene&, city::world&) {}, 0},
      {"more than 4 blocks from its centre",
       [](rideScene&, city::world& w) {
         w.foot[0].State.X = w.cars[0].State.X + 4.5, w.foot[0].State.Y = w.cars[0].State.Y;
       },
       -1},
      {"out of reach of its body",
       [](rideScene& s, city::world& w) { w.foot[0].State.Y += s.fx.srv->person.UseReach + 0.1; }, -1},
      {"broken down", [](rideScene&, city::world& w) { w.cars[0].State.Durability = 0; }, -1},
      {"moving at exit_max_speed",
       [](rideScene& s, city::world& w) { w.cars[0].State.VX = s.fx.srv->person.ExitMaxSpeed; }, -1},
      {"a second car the person stands deeper in wins",
       [](rideScene&, city::world& w) {
         city::carView other = w.cars[0];
         other.ID = 99999;
         other.State.Y = w.foot[0].State.Y + 0.2;
         w.cars.push_back(other);
       },
       1},
      {"of two equal cars the first",
       [](rideScene&, city::world& w) {
         city::carView other = w.cars[0];
         other.ID = 99999;
         w.cars.push_back(other);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rideScene s;
    city::world w;
    w.cars = {s.carView()};
    w.foot = {s.me()};
    c.tune(s, w);
    w.changed();
    const city::carView* got = s.fx.srv->carInReach(w.foot[0], w);
    if (c.want < 0) {
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(got, &w.cars[static_cast<std::size_t>(c.want)]);
    }
  }
}

TEST(Ride, AnAskReachesTheDriverAndRunsOut) {
  rideScene s;
  const std::uint32_t start = s.fx.srv->tick;
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
  const auto rate = static_cast<double>(s.fx.srv->cfg.TickRate);
  const city::PassengersConfig& p = s.fx.srv->cfg.Passengers;
  const std::uint32_t open = s.ann.ss->hitch.askUntil - start;
  EXPECT_GE(open, static_cast<std::uint32_t>(p.AskMin * rate));
  EXPECT_LE(open, static_cast<std::uint32_t>(p.AskMax * rate));
  EXPECT_EQ(s.ann.ss->hitch.askNext - s.ann.ss->hitch.askUntil, static_cast<std::uint32_t>(p.AskEvery * rate));
  EXPECT_EQ(notices(s.ann.listen(s.fx.now())), std::vector<std::string>{"You ask the driver to let you in"});
  auto d = s.dan.listen(s.fx.now());
  EXPECT_EQ(notices(d), std::vector<std::string>{"Someone asks to get in: G — let them in"});
  EXPECT_EQ(rideMessages(d), std::vector<bool>{true});

  // A second ask while one is open, or during the pause, does nothing.
  s.ask();
  EXPECT_TRUE(notices(s.ann.listen(s.fx.now())).empty());

  // Run out: the asker is told, the driver's pending ask is gone.
  s.fx.srv->tick = s.ann.ss->hitch.askUntil;
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);
  EXPECT_EQ(notices(s.ann.listen(s.fx.now())), std::vector<std::string>{"The driver didn't let you in"});
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(rideMessages(s.dan.listen(s.fx.now())), std::vector<bool>{false});
  EXPECT_TRUE(s.dan.ss->hitch.askedBy.expired());

  // The key after the ask ran out: nothing.
  s.press(s.dan);
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(s.ann.ss->hitch.ride, 0u);
  EXPECT_EQ(s.ann.ss->avatar, s.body);

  // From askNext on she may ask again.
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);
  s.fx.srv->tick = s.ann.ss->hitch.askNext;
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
}

TEST(Ride, AsksAcrossTheTickWrap) {
  // Late in the tick count a first ask is open, and one made just before the wrap runs out
  // and pauses in wrapping tick arithmetic.
  rideScene s;
  s.fx.srv->tick = 0xFFFFFFF0u;
  s.ask();
  ASSERT_EQ(s.ann.ss->hitch.askCar, s.car);
  EXPECT_LT(s.ann.ss->hitch.askUntil, 0x1000u);
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
  s.fx.srv->tick = s.ann.ss->hitch.askUntil;
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);  // paused
  s.fx.srv->tick = s.ann.ss->hitch.askNext;
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(s.ann.ss->hitch.askNext, 0u);
  // Half the tick range later the pause does not come back.
  s.fx.srv->tick += 0x80000000u;
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
}

TEST(Ride, OnlyTheFirstOfTwoAsksReachesTheDriver) {
  rideScene s;
  client bob = s.fx.join("bob", true);
  city::personView second = s.me();
  second.ID = bob.ss->avatar;
  s.w.foot.push_back(second);
  s.w.changed();
  s.ask();
  s.fx.srv->askRide(bob.ss, s.w);
  EXPECT_EQ(bob.ss->hitch.askCar, s.car);
  EXPECT_EQ(s.dan.ss->hitch.askedBy.lock(), s.ann.ss);
  EXPECT_EQ(rideMessages(s.dan.listen(s.fx.now())), std::vector<bool>{true});
  s.fx.srv->tick = bob.ss->hitch.askUntil;
  s.fx.srv->rideTick(s.w);
  EXPECT_EQ(notices(bob.listen(s.fx.now())),
            (std::vector<std::string>{"You ask the driver to let you in", "The driver didn't let you in"}));
  EXPECT_TRUE(rideMessages(s.dan.listen(s.fx.now())).empty());
}

TEST(Ride, AsksThatAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(rideScene&)> tune;
  };
  const Case cases[] = {
      {"dead", [](rideScene& s) { s.me().Vitals.Dead = true; }},
      {"down", [](rideScene& s) { s.me().State.Down = 1; }},
      {"no car in reach", [](rideScene& s) { s.me().State.X += 10; }},
      {"the car moves", [](rideScene& s) { s.carView().State.VX = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rideScene s;
    c.tune(s);
    s.w.changed();
    s.ask();
    EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);
    EXPECT_TRUE(s.ann.listen(s.fx.now()).reliable.empty());
    EXPECT_TRUE(s.dan.listen(s.fx.now()).reliable.empty());
  }
  // An NPC or parked car: the ask is open, nobody hears it, it runs out.
  rideScene s;
  s.fx.srv->avatars.erase(s.car);
  s.ask();
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
  EXPECT_TRUE(s.dan.listen(s.fx.now()).reliable.empty());
}

TEST(Ride, TheLetInChecksTheRideStepsView) {
  struct Case {
    const char* name;
    std::function<void(rideScene&)> tune;  // on the view after the key press
    bool in;
  };
  const Case cases[] = {
      {"all well", [](rideScene&) {}, true},
      {"dead since the key", [](rideScene& s) { s.me().Vitals.Dead = true; }, false},
      {"down since the key", [](rideScene& s) { s.me().State.Down = 1; }, false},
      {"wanted", [](rideScene& s) { s.ann.ss->wanted.level = 1; }, false},
      {"walked away", [](rideScene& s) { s.me().State.X += 10; }, false},
      {"another car in reach first",
       [](rideScene& s) {
         city::carView other = s.carView();
         other.ID = 99999;
         other.State.Y = s.me().State.Y + 0.2;
         s.w.cars.push_back(other);
       },
       false},
      {"the car is full",
       [](rideScene& s) {
         const auto seats = s.fx.srv->vehicles.Models[static_cast<std::size_t>(s.carView().Model)].Seats;
         for (std::int64_t i = 0; i < seats; ++i) s.fx.join("p" + std::to_string(i)).ss->hitch.ride = s.car;
       },
       false},
      {"the driver got out", [](rideScene& s) { s.dan.ss->onFoot = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rideScene s;
    s.ask();
    s.press(s.dan);
    // Nothing happens at the key itself.
    EXPECT_EQ(s.ann.ss->avatar, s.body);
    s.dan.listen(s.fx.now());
    s.ann.listen(s.fx.now());
    c.tune(s);
    s.me().Vitals.Health = 77;
    s.me().Arms.Sel = 1;
    s.me().LastInput = 4242;
    s.w.changed();
    s.fx.srv->rideTick(s.w);
    auto a = s.ann.listen(s.fx.now()), d = s.dan.listen(s.fx.now());
    if (!c.in) {
      EXPECT_EQ(s.ann.ss->hitch.ride, 0u);
      EXPECT_EQ(s.ann.ss->avatar, s.body);
      EXPECT_TRUE(notices(a).empty());
      continue;
    }
    EXPECT_EQ(s.ann.ss->hitch.ride, s.car);
    EXPECT_EQ(s.ann.ss->hitch.rideWith.lock(), s.dan.ss);
    EXPECT_EQ(s.ann.ss->avatar, 0u);
    EXPECT_FALSE(s.ann.ss->onFoot);
    EXPECT_EQ(s.ann.ss->hitch.askCar, 0u);
    // What the body had on this tick's view.
    EXPECT_EQ(s.ann.ss->health, 77);
    EXPECT_EQ(s.ann.ss->arms.Sel, 1);
    EXPECT_EQ(s.ann.ss->rideSeq, 4242u);
    EXPECT_FALSE(s.fx.srv->avatars.contains(s.body));
    EXPECT_FALSE(s.fx.srv->ids.contains(s.body));
    EXPECT_FALSE(s.fx.srv->entZone.contains(s.body));
    EXPECT_TRUE(s.dan.ss->hitch.askedBy.expired());
    EXPECT_EQ(notices(a), std::vector<std::string>{"You're a passenger: G — get out"});
    EXPECT_EQ(notices(d), std::vector<std::string>{"The passenger got in"});
    EXPECT_EQ(rideMessages(d), std::vector<bool>{false});
  }
}

TEST(Ride, SeatsCountThePlayersRiding) {
  rideScene s;
  const auto seats = s.fx.srv->vehicles.Models[static_cast<std::size_t>(s.carView().Model)].Seats;
  ASSERT_GE(seats, 2);
  EXPECT_EQ(s.fx.srv->seatsLeft(s.carView()), seats);
  s.ride();
  EXPECT_EQ(s.fx.srv->seatsLeft(s.carView()), seats - 1);
  // A passenger who leaves the server frees the seat.
  s.fx.srv->drop(s.ann.ss, "closed");
  EXPECT_EQ(s.fx.srv->seatsLeft(s.carView()), seats);
}

TEST(Ride, TheRideStepsWaysOut) {
  struct Case {
    const char* name;
    std::function<void(rideScene&)> tune;
    bool out, dead;
    std::vector<std::string> notice;
  };
  const std::vector<std::string> none, driverOut = {"The driver got out — so did you"};
  const Case cases[] = {
      {"riding on", [](rideScene&) {}, false, false, none},
      {"the car is a wreck", [](rideScene& s) { s.carView().Wreck = true; }, true, true, none},
      {"the car is gone", [](rideScene& s) { std::erase_if(s.w.cars, [&](const auto& c) { return c.ID == s.car; }); },
       true, false, driverOut},
      {"the driver got out", [](rideScene& s) { s.fx.srv->avatars.erase(s.car); }, true, false, driverOut},
      {"someone else drives it", [](rideScene& s) { s.fx.srv->avatars[s.car] = s.fx.join("eve").ss; }, true, false,
       driverOut},
      {"the driver disconnected", [](rideScene& s) { s.fx.srv->drop(s.dan.ss, "closed"); }, true, false, driverOut},
      {"a car not at a number keeps the passenger",
       [](rideScene& s) {
         s.carView().State.X = NAN;
         s.fx.srv->avatars.erase(s.car);
       },
       false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rideScene s;
    s.ride();
    const city::carView was = s.carView();
    s.carView().State.X += 0.5;  // it drove on a little
    c.tune(s);
    s.w.changed();
    s.fx.srv->rideTick(s.w);
    EXPECT_EQ(notices(s.ann.listen(s.fx.now())), c.notice);
    if (!c.out) {
      EXPECT_EQ(s.ann.ss->hitch.ride, s.car);
      EXPECT_EQ(s.ann.ss->avatar, 0u);
      continue;
    }
    EXPECT_EQ(s.ann.ss->hitch.ride, 0u);
    EXPECT_TRUE(s.ann.ss->hitch.rideWith.expired());
    ASSERT_NE(s.ann.ss->avatar, 0u);
    EXPECT_TRUE(s.ann.ss->onFoot);
    // The new body waits in its zone's inbox, beside the car as last seen.
    const city::Person* p = nullptr;
    for (const city::Zone& z : s.fx.srv->zones)
      for (const city::command& cmd : z.inbox)
        if (cmd.addPerson && cmd.addPerson->ID == s.ann.ss->avatar) p = cmd.addPerson.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Vitals.Dead, c.dead);
    EXPECT_EQ(p->Inputs.LastInput, s.ann.ss->rideSeq);
    const double seen = c.name == std::string("the car is gone") ? was.State.X : was.State.X + 0.5;
    EXPECT_LT(std::hypot(p->State.X - seen, p->State.Y - was.State.Y), 2.0);
  }
}

TEST(Ride, ThePassengersKeyGetsOutOfASlowCarOnly) {
  rideScene s;
  s.ride();
  s.carView().State.VX = s.fx.srv->person.ExitMaxSpeed;
  s.w.changed();
  s.press(s.ann);
  EXPECT_EQ(s.ann.ss->hitch.ride, s.car);
  s.carView().State.VX = 0;
  s.w.changed();
  s.press(s.ann);
  EXPECT_EQ(s.ann.ss->hitch.ride, 0u);
  EXPECT_TRUE(s.ann.ss->onFoot);
  EXPECT_NE(s.ann.ss->avatar, 0u);
  EXPECT_TRUE(notices(s.ann.listen(s.fx.now())).empty());
}

TEST(Ride, APassengerFollowsTheCarInItsSnapshots) {
  rideScene s;
  s.ride();
  // The input while riding only carries the sequence on.
  std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0, 1, 127, 0, 0};
  const std::uint32_t seq = 5000;
  std::memcpy(body.data(), &seq, 4);
  const transport::Message in{transport::TypeInput, body};
  s.fx.send(s.ann, std::span(&in, 1));
  for (int i = 0; i < 4; ++i) s.fx.tick();
  EXPECT_EQ(s.ann.ss->rideSeq, seq);
  EXPECT_EQ(s.ann.ss->hitch.ride, s.car);
  auto h = s.ann.listen(s.fx.now());
  ASSERT_FALSE(h.snapshots.empty());
  const wire::SnapshotView& v = h.snapshots.back();
  EXPECT_TRUE(v.Own.Passenger);
  EXPECT_FALSE(v.Own.OnFoot);
  EXPECT_EQ(v.Own.ID, s.car);
  EXPECT_EQ(v.AckInput, seq);
  const city::carView* c = s.fx.srv->carIn(*s.fx.srv->last, s.car);
  ASSERT_NE(c, nullptr);
  EXPECT_NEAR(v.Own.X, c->State.X, 0.1);
  EXPECT_NEAR(v.Own.Y, c->State.Y, 0.1);
  // The driver's own view is the driver's, not a passenger's.
  auto d = s.dan.listen(s.fx.now());
  ASSERT_FALSE(d.snapshots.empty());
  EXPECT_FALSE(d.snapshots.back().Own.Passenger);
}

TEST(Ride, DisconnectsOnEitherSide) {
  // The passenger leaves: nothing of them stays, and the driver is free for the next ask.
  {
    rideScene s;
    s.ride();
    const std::size_t ids = s.fx.srv->ids.size(), avatars = s.fx.srv->avatars.size();
    s.fx.srv->drop(s.ann.ss, "closed");
    s.fx.tick();
    EXPECT_EQ(s.fx.srv->ids.size(), ids);
    EXPECT_EQ(s.fx.srv->avatars.size(), avatars);
    EXPECT_EQ(s.fx.srv->avatars.at(s.car), s.dan.ss);
    EXPECT_TRUE(s.fx.logged("player left"));
  }
  // An asker leaves with the ask pending: the driver hears the ask is gone.
  {
    rideScene s;
    s.ask();
    s.dan.listen(s.fx.now());
    s.fx.srv->drop(s.ann.ss, "closed");
    s.fx.tick();
    EXPECT_EQ(rideMessages(s.dan.listen(s.fx.now())), std::vector<bool>{false});
    EXPECT_TRUE(s.dan.ss->hitch.askedBy.expired());
  }
  // The driver leaves: the passenger stands beside where the car was.
  {
    rideScene s;
    s.ride();
    s.fx.tick();
    s.ann.listen(s.fx.now());
    s.fx.srv->drop(s.dan.ss, "closed");
    s.fx.tick();
    EXPECT_EQ(s.ann.ss->hitch.ride, 0u);
    EXPECT_TRUE(s.ann.ss->onFoot);
    EXPECT_NE(s.ann.ss->avatar, 0u);
    EXPECT_EQ(notices(s.ann.listen(s.fx.now())), std::vector<std::string>{"The driver got out — so did you"});
  }
}

TEST(Ride, TheRideKeyBeforeTheWelcomeIsIgnored) {
  fixture fx;
  client c = fx.open();
  fx.tick();
  fx.sendReliable(c, rideKey());
  fx.tick();
  EXPECT_EQ(c.ss->hitch.askCar, 0u);
  EXPECT_TRUE(fx.srv->connected(c.ss));
  // Welcomed, the message's content is not read: a key press like any other.
  rideScene s;
  kiv::city::CityReliable empty;
  empty.mutable_ride();
  s.fx.srv->last = s.w;
  s.fx.sendReliable(s.ann, empty);
  s.fx.srv->drainEvents(s.fx.now());
  EXPECT_EQ(s.ann.ss->hitch.askCar, s.car);
}

// NPC riders on the small city: one standing NPC car and pedestrians around it.
struct npcScene {
  fixture fx;
  city::world w;
  city::carView car;

  explicit npcScene(const std::function<void(city::Config&)>& tune)
      : fx(
            [&](city::Config& c) {
              c.Traffic.EveryTicks = 0;
              c.People.PerPlayer = 0;
              tune(c);
            },
            {}, mapdata::Load(mapgen::fixture::smallCity("city-ride")).value(),
            traffic::Load(mapgen::fixture::smallCity("city-ride")).value()) {
    const traffic::WalkSpot at = fx.srv->graph.NearestWalk(90, 75);
    const traffic::PointDir pd = fx.srv->graph.Edges[static_cast<std::size_t>(at.Edge)].WalkAt(at.S);
    car.ID = fx.srv->newID();
    car.Model = fx.srv->vehicles.PlayerDefault;
    car.State.X = pd.X;
    car.State.Y = pd.Y;
    car.State.Durability = 100;
    fx.srv->npcs.npc.insert(car.ID);
    fx.srv->entZone[car.ID] = fx.srv->zoneOf(car.State.X);
    w.cars = {car};
  }
  // A pedestrian the server knows, just beside the car, plus tune.
  traffic::Walker& walker(double dy, const std::function<void(traffic::Walker&)>& tune = {}) {
    traffic::Walker k;
    k.ID = fx.srv->newID();
    k.X = car.State.X;
    k.Y = car.State.Y + dy;
    k.Vitals.Health = 100;
    if (tune) tune(k);
    fx.srv->walkers[k.ID] = fx.srv->zoneOf(k.X);
    w.people.push_back(std::move(k));
    w.changed();
    return w.people.back();
  }
  std::int64_t riders() const {
    auto it = fx.srv->npcs.npcRiders.find(car.ID);
    return it == fx.srv->npcs.npcRiders.end() ? 0 : it->second;
  }
  std::vector<std::uint32_t> dropped() const {
    std::vector<std::uint32_t> out;
    for (const city::Zone& z : fx.srv->zones)
      for (const city::command& c : z.inbox)
        if (c.dropWalker != 0) out.push_back(c.dropWalker);
    return out;
  }
  std::vector<const traffic::Walker*> added() const {
    std::vector<const traffic::Walker*> out;
    for (const city::Zone& z : fx.srv->zones)
      for (const city::command& c : z.inbox)
        if (c.addWalker) out.push_back(c.addWalker.get());
    return out;
  }
};

void boardOnly(city::Config& c) {
  c.Passengers.NPCBoard = 1e9;
  c.Passengers.NPCAlight = 0;
}

TEST(NPCRiders, WhoGetsIn) {
  struct Case {
    const char* name;
    std::function<void(npcScene&)> tune;
    bool boards;
  };
  const double gap = 1.2;  // beside the car's side, within use_reach of it
  const Case cases[] = {
      {"an ordinary pedestrian", [&](npcScene& s) { s.walker(gap); }, true},
      {"dead", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Vitals.Dead = true; }); }, false},
      {"down", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Down = 1; }); }, false},
      {"fleeing", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Flee = 1; }); }, false},
      {"fighting", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Fight = 1; }); }, false},
      {"an officer", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Officer = true; }); }, false},
      {"a criminal", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Criminal = true; }); }, false},
      {"in a gang", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Gang = "reds"; }); }, false},
      {"hailing", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Hail = 1; }); }, false},
      {"on the other level", [&](npcScene& s) { s.walker(gap, [](auto& k) { k.Level = 1; }); }, false},
      {"out of reach", [&](npcScene& s) { s.walker(3); }, false},
      {"not in the walker map", [&](npcScene& s) { s.fx.srv->walkers.erase(s.walker(gap).ID); }, false},
      {"a police car", [&](npcScene& s) { s.walker(gap), s.w.cars[0].Police = true; }, false},
      {"a moving car", [&](npcScene& s) { s.walker(gap), s.w.cars[0].State.VX = 0.5 * s.fx.srv->person.ExitMaxSpeed; },
       false},
      {"a burning car", [&](npcScene& s) { s.walker(gap), s.w.cars[0].Burning = true; }, false},
      {"a player's car", [&](npcScene& s) { s.walker(gap), s.fx.srv->npcs.npc.erase(s.car.ID); }, false},
      {"a full car",
       [&](npcScene& s) {
         s.walker(gap);
         s.fx.srv->npcs.npcRiders[s.car.ID] = s.fx.srv->vehicles.Models[s.car.Model].Seats;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    npcScene s(boardOnly);
    c.tune(s);
    const std::int64_t before = s.riders();
    const std::uint32_t id = s.w.people.back().ID;
    s.fx.srv->npcRidersStop(s.w, 1);
    EXPECT_EQ(s.riders(), before + (c.boards ? 1 : 0));
    EXPECT_EQ(s.dropped(), c.boards ? std::vector<std::uint32_t>{id} : std::vector<std::uint32_t>{});
    EXPECT_EQ(s.fx.srv->walkers.contains(id), !c.boards && c.name != std::string("not in the walker map"));
  }
  // Of two in reach the first in world order, and only it: when it cannot, nobody gets in.
  npcScene s(boardOnly);
  const std::uint32_t first = s.walker(gap).ID;
  s.walker(-gap);
  s.fx.srv->npcRidersStop(s.w, 1);
  EXPECT_EQ(s.dropped(), std::vector<std::uint32_t>{first});
  npcScene t(boardOnly);
  t.fx.srv->walkers.erase(t.walker(gap).ID);
  t.walker(-gap);
  t.fx.srv->npcRidersStop(t.w, 1);
  EXPECT_TRUE(t.dropped().empty());
  EXPECT_EQ(t.riders(), 0);
}

TEST(NPCRiders, OneGetsOutBehindTheCarAndTheTickKeepsOnlyNPCCars) {
  npcScene s([](city::Config& c) {
    c.Passengers.NPCBoard = 1e9;
    c.Passengers.NPCAlight = 1e9;
  });
  s.fx.srv->npcs.npcRiders[s.car.ID] = 3;
  s.walker(1.2);
  s.fx.srv->npcRidersStop(s.w, 1);
  // Getting out comes first, and nobody gets in in the same pass.
  EXPECT_EQ(s.riders(), 2);
  EXPECT_TRUE(s.dropped().empty());
  auto out = s.added();
  ASSERT_EQ(out.size(), 1u);
  const double len = s.fx.srv->vehicles.Models[s.car.Model].Length;
  EXPECT_LT(std::hypot(out[0]->X - (s.car.State.X - 0.25 * len), out[0]->Y - s.car.State.Y), 2.0);

  // The draws are chances per second: none at 0 seconds.
  s.fx.srv->npcRidersStop(s.w, 0);
  EXPECT_EQ(s.riders(), 2);

  // With the pedestrians at people max nobody gets out; the one beside the car gets in.
  s.fx.srv->cfg.People.Max = static_cast<std::int64_t>(s.fx.srv->walkers.size());
  s.fx.srv->npcRidersStop(s.w, 1);
  EXPECT_EQ(s.riders(), 3);
  EXPECT_EQ(s.added().size(), 1u);
  EXPECT_EQ(s.dropped().size(), 1u);

  // A car that stops being NPC-driven loses its riders at the next ride step.
  s.fx.srv->npcs.npc.erase(s.car.ID);
  s.fx.srv->rideTick(s.w);
  EXPECT_FALSE(s.fx.srv->npcs.npcRiders.contains(s.car.ID));
}

}  // namespace
