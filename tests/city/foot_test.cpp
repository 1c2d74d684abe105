// On foot: getting out and in, stealing and carjacking, blasts, the on-foot welcome,
// respawn at the hospital, pedestrian revivals and the spot finders.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "sim/car.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::bodyOf;

// Compares false with every number, itself included, so a limit written as a plain comparison can
// let it through; the tests feed it in as a car's position and as a search radius.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// An open road map with walls west of x = 100 but for one corridor a block wide along
// y = 64: a car of the default model standing in it at heading 0 has both doors against the
// walls.
mapdata::Map corridorMap() {
  // Fine cells are half a block: column 199 ends at x = 100, and the two rows left open, 127 and
  // 128, span y = 63.5 to 64.5. East of x = 100 the road map stays as it was.
  mapdata::Map m = servertest::roadMap();
  for (std::int64_t fy = 0; fy < m.FineHeight(); ++fy) {
    if (fy == 127 || fy == 128) continue;
    for (std::int64_t fx = 0; fx < 200; ++fx) m.Fine[static_cast<std::size_t>(fx + fy * m.FineWidth)] = mapdata::Wall;
  }
  // The cells were written straight into Fine, so the map has to be indexed again before anyone
  // uses it.
  m.Reindex();
  return m;
}

// The caller's tune runs after the NPC rounds are switched off, so it has the last word on the
// config. An empty function is allowed and skipped.
fixture smallCity(const std::function<void(city::Config&)>& tune = {}) {
  const std::string dir = mapgen::fixture::smallCity("city-foot");
  return fixture(
      [&](city::Config& c) {
        c.Traffic.EveryTicks = 0;  // no NPC rounds: the scenes hold only what a test puts in
        if (tune) tune(c);
      },
      {}, mapdata::Load(dir).value(), traffic::Load(dir).value());
}

// The order of ticks matters: one after the connection opens, one to take the hello, then a pump
// for the work queued outside the step and a last tick to bring the result in. On return the
// avatar stands in the server's last view. onFoot is a request: where both doors are blocked the
// player still starts in the car, so callers that depend on it check the session.
client joinWith(fixture& fx, const std::string& name, bool onFoot) {
  client c = fx.open();
  fx.tick();
  auto h = servertest::hello(name);
  h.set_map_id(fx.srv->world.ID);
  h.set_on_foot(onFoot);
  fx.sendHello(c, h);
  fx.tick();
  fx.pump();
  fx.tick();
  return c;
}

// The inbox commands waiting in every zone that pass the test.
std::vector<const city::command*> waiting(const fixture& fx, const std::function<bool(const city::command&)>& is) {
  // The pointers lead into the inboxes themselves. They hold until the next tick or push changes
  // an inbox, so a test that ticks on copies what it needs first. Results come zone by zone, and
  // within a zone in the order the commands were queued.
  std::vector<const city::command*> out;
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (is(c)) out.push_back(&c);
  return out;
}
// Counts bodies that are queued but not yet stepped, so it has to be read before the next tick.
// The pointers belong to the waiting commands.
std::vector<const city::Person*> newPersons(const fixture& fx) {
  std::vector<const city::Person*> out;
  for (const city::command* c : waiting(fx, [](const city::command& c) { return c.addPerson != nullptr; }))
    out.push_back(c->addPerson.get());
  return out;
}
// The walkers' counterpart of newPersons, with the same limit: after a tick the commands are gone
// from the inbox and the pointers with them.
std::vector<const traffic::Walker*> newWalkers(const fixture& fx) {
  std::vector<const traffic::Walker*> out;
  for (const city::command* c : waiting(fx, [](const city::command& c) { return c.addWalker != nullptr; }))
    out.push_back(c->addWalker.get());
  return out;
}
// Null means no zone has been told to hand the car to a player, which is how the tests show that
// an entry was refused.
const city::command* takeOf(const fixture& fx, std::uint32_t car) {
  auto t = waiting(fx, [car](const city::command& c) { return c.take == car; });
  return t.empty() ? nullptr : t.front();
}

// Gives a pointer for editing a copied view in place. Clearing or growing w.cars makes it invalid,
// and after an edit the caller runs changed() before passing the view to use().
city::carView* viewOf(city::world& w, std::uint32_t id) {
  for (city::carView& c : w.cars)
    if (c.ID == id) return &c;
  return nullptr;
}

// A car put straight into the zone that owns x, known to the tables; it is in the view
// from the next tick on.
std::uint32_t putCar(fixture& fx, double x, double y, double h, std::int64_t model,
                     const std::function<void(city::Car&)>& tune = {}) {
  // The car starts parked unless tune undoes it. The zone comes from the x argument and not from
  // the tuned state, so tune must not move the car across a zone border. The NPC tables are left
  // alone: a test that wants an NPC or police car enters the id there itself.
  const std::uint32_t id = fx.srv->newID();
  const sim::CarParams& p = fx.srv->vehicles.Models[static_cast<std::size_t>(model)];
  city::Car car = city::NewCar(id, model, sim::NewState(p, x, y, h));
  car.Parked = true;
  if (tune) tune(car);
  const int zone = fx.srv->zoneOf(x);
  fx.srv->zones[static_cast<std::size_t>(zone)].cars.insert_or_assign(id, std::move(car));
  fx.srv->entZone[id] = zone;
  return id;
}

// A car view of the default model at a pose, listed in the zone that owns x.
city::carView carAt(fixture& fx, double x, double y, double h) {
  // No zone holds this car; it is a view and nothing more. The entZone entry is still needed,
  // since the take command for a car is sent to the zone listed for its id.
  city::carView v;
  v.ID = fx.srv->newID();
  v.Model = fx.srv->vehicles.PlayerDefault;
  v.State = sim::NewState(fx.srv->vehicles.Models[static_cast<std::size_t>(v.Model)], x, y, h);
  fx.srv->entZone[v.ID] = fx.srv->zoneOf(x);
  return v;
}

// The reference points into the fixture's own vehicle table and must not outlive the fixture.
const sim::CarParams& defaultModel(const fixture& fx) {
  return fx.srv->vehicles.Models[static_cast<std::size_t>(fx.srv->vehicles.PlayerDefault)];
}

// Each case edits a copy of the last view and calls use() directly, with no tick after it, so the
// queued commands can be read before a zone consumes them. The speed limit is strict: with the
// bundled limit of 1.5, a car at 1.485 lets its driver out and one at 1.5 does not.
TEST(OnFoot, ADriverGetsOutOnlyBelowTheExitSpeedAndWithADoorFree) {
  struct tc {
    const char* name;
    double speed;  // as a share of exit_max_speed
    bool corridor;
    double x;  // the car's x; NaN: a state that is not a number
    bool out;
  };
  const tc cases[] = {
      {"standing", 0, false, 64, true},
      {"just below exit_max_speed", 0.99, false, 64, true},
      {"at exactly exit_max_speed", 1, false, 64, false},
      {"both doors against walls", 0, true, 64, false},
      {"a state that is not a number", 0, false, nan, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, because a successful exit swaps the session's avatar and would
    // spoil the next case.
    fixture fx({}, {}, c.corridor ? corridorMap() : servertest::roadMap());
    client ann = joinWith(fx, "ann", false);
    const std::uint32_t car = ann.ss->avatar;
    city::world w = *fx.srv->last;
    city::carView* v = viewOf(w, car);
    ASSERT_NE(v, nullptr);
    // In the case that is not a number only x is bad while the speed is zero, so the refusal has
    // to come from the position and not from the speed check.
    v->State.X = c.x;
    v->State.Y = 64;
    v->State.H = 0;
    v->State.VX = c.speed * fx.srv->person.ExitMaxSpeed;
    // An arbitrary number that the new body must carry on from, checked below.
    v->LastInput = 41;
    w.changed();
    fx.srv->use(car, w);
    EXPECT_EQ(ann.ss->onFoot, c.out);
    EXPECT_EQ(fx.srv->npcs.parked.contains(car), c.out);
    const auto bodies = newPersons(fx);
    ASSERT_EQ(bodies.size(), c.out ? 1u : 0u);
    // A refused exit leaves no half-done state: the session still has the car as its avatar, and
    // the table still leads from the car to the session.
    if (!c.out) {
      EXPECT_EQ(ann.ss->avatar, car);
      EXPECT_EQ(fx.srv->avatars.at(car), ann.ss);
      continue;
    }
    const city::Person& p = *bodies[0];
    EXPECT_EQ(ann.ss->avatar, p.ID);
    EXPECT_EQ(ann.ss->lastCar, car);
    // The avatar table must change hands completely. If the car's entry stayed, a second press
    // with the car's id would still find the session.
    EXPECT_FALSE(fx.srv->avatars.contains(car));
    EXPECT_EQ(fx.srv->avatars.at(p.ID), ann.ss);
    EXPECT_EQ(p.Inputs.LastInput, 41u);  // the client numbers on
    EXPECT_EQ(p.Look, ann.ss->look);
    EXPECT_EQ(p.Vitals.Health, ann.ss->health);
    // The left door first: half the car's width, the body's radius and the gap to its left.
    const double a = defaultModel(fx).Width / 2 + fx.srv->person.Radius + city::doorGapBlocks;
    // Heading 0 looks along +x, so the driver's left is +y: x stays at 64 and the whole offset
    // goes into y.
    EXPECT_DOUBLE_EQ(p.State.X, 64);
    EXPECT_DOUBLE_EQ(p.State.Y, 64 + a);
    // Exactly one zone is told to park the car, and told once.
    EXPECT_EQ(waiting(fx, [car](const city::command& k) { return k.park == car; }).size(), 1u);
  }
}

// One view, copied before the first press, serves all three calls and no tick runs between them.
// The new body therefore exists only as a waiting command and cannot be found in that view.
TEST(OnFoot, AUseWhoseAvatarChangedIsIgnoredAndOneUseActsOnce) {
  fixture fx;
  client ann = joinWith(fx, "ann", false);
  const std::uint32_t car = ann.ss->avatar;
  const city::world w = *fx.srv->last;
  fx.srv->use(car, w);
  ASSERT_TRUE(ann.ss->onFoot);
  // The same press again (a repeat, or the car's id from a stale view) finds no session.
  fx.srv->use(car, w);
  EXPECT_EQ(newPersons(fx).size(), 1u);
  // A body that is not in the view yet does nothing either.
  fx.srv->use(ann.ss->avatar, w);
  EXPECT_EQ(takeOf(fx, car), nullptr);
}

TEST(OnFoot, ABodyThatIsDownOrDeadEntersNothingAndAnEmptyPlayersCarIsNoTheft) {
  fixture fx;
  client ann = joinWith(fx, "ann", true);
  client bob = joinWith(fx, "bob", true);
  // Bob's own car, parked: Ann stands at its door.
  std::uint32_t target = 0;
  city::world w = *fx.srv->last;
  const city::personView* bobBody = bodyOf(w, bob.ss->avatar);
  ASSERT_NE(bobBody, nullptr);
  // Bob's car is recognised by distance, under 2 blocks from his body. Zero stands for not found,
  // which the assertion below relies on.
  for (const city::carView& c : w.cars)
    if (std::hypot(c.State.X - bobBody->State.X, c.State.Y - bobBody->State.Y) < 2) target = c.ID;
  ASSERT_NE(target, 0u);
  // Ann is moved in the copied view only. That is enough, because use() judges reach by the
  // positions in the view it is given.
  city::personView* me = bodyOf(w, ann.ss->avatar);
  me->State.X = bobBody->State.X;
  me->State.Y = bobBody->State.Y;
  const std::uint32_t body = me->ID;
  struct tc {
    const char* name;
    std::function<void(city::personView&)> tune;
    bool enters;
  };
  // The cases share one server, so the order matters: the two refusals come first, and the
  // standing case, which puts Ann in the car for good, comes last.
  const tc cases[] = {
      {"knocked down", [](city::personView& p) { p.State.Down = 0.5; }, false},
      {"dead", [](city::personView& p) { p.Vitals.Dead = true; }, false},
      {"standing", [](city::personView&) {}, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case tunes its own copy; otherwise the knocked-down state would still be there in the
    // later cases.
    city::world v = w;
    c.tune(*bodyOf(v, body));
    v.changed();
    fx.srv->use(body, v);
    EXPECT_EQ(ann.ss->avatar, c.enters ? target : body);
  }
  EXPECT_TRUE(fx.srv->crimes.empty());  // a parked car nobody drives: no theft
  // Taking the car Bob left must not touch Bob's own session.
  EXPECT_TRUE(bob.ss->onFoot);
}

TEST(OnFoot, AnOnFootHelloStartsBesideItsParkedCar) {
  fixture fx;
  client ann = fx.open();
  fx.tick();
  auto h = servertest::hello("ann");
  h.set_on_foot(true);
  fx.sendHello(ann, h);
  fx.tick();
  fx.pump();
  fx.tick();
  // Keeps the received messages alive: wm below points into this object, so it has to stay in
  // scope while the welcome is read.
  const auto heard = ann.listen(fx.now());
  const kiv::city::CityWelcome* wm = nullptr;
  for (const auto& m : heard.reliable)
    if (m.has_welcome()) wm = &m.welcome();
  ASSERT_NE(wm, nullptr);
  EXPECT_TRUE(wm->on_foot());
  EXPECT_TRUE(ann.ss->onFoot);
  EXPECT_EQ(wm->entity_id(), ann.ss->avatar);
  // For a player on foot the welcome's model field carries the look of the body, not a car model.
  EXPECT_EQ(wm->model(), static_cast<std::uint32_t>(ann.ss->look));
  const city::world& w = *fx.srv->last;
  const city::found me = w.find(ann.ss->avatar);
  ASSERT_TRUE(me.ok);
  ASSERT_EQ(me.kind, city::viewKind::foot);
  // The welcome gives the place of the body and not of the car beside it, so the client starts
  // where the view shows the player.
  EXPECT_DOUBLE_EQ(wm->spawn_x(), w.foot[me.pos].State.X);
  EXPECT_DOUBLE_EQ(wm->spawn_y(), w.foot[me.pos].State.Y);
  ASSERT_EQ(w.cars.size(), 1u);
  EXPECT_TRUE(fx.srv->npcs.parked.contains(w.cars[0].ID));
  EXPECT_EQ(ann.ss->lastCar, 0u);  // it never drove
  EXPECT_TRUE(fx.logged("on_foot=true"));

  // With both doors against walls the player starts in the car.
  fixture walled({}, {}, corridorMap());
  // The same request on the walled map falls back to driving: the avatar is the car, and the car
  // must not be listed as parked.
  client bob = joinWith(walled, "bob", true);
  EXPECT_FALSE(bob.ss->onFoot);
  ASSERT_EQ(walled.srv->last->cars.size(), 1u);
  EXPECT_EQ(bob.ss->avatar, walled.srv->last->cars[0].ID);
  EXPECT_TRUE(walled.srv->npcs.parked.empty());
}

TEST(OnFoot, APersonEntersTheNearestSoundCarOnItsLevel) {
  // Each car stands with its left side at `gap` blocks below the body (heading 0).
  struct car {
    double gap;
    std::function<void(city::carView&)> tune;
  };
  struct tc {
    const char* name;
    std::vector<car> cars;
    int enters;  // index of the car entered, -1: none
  };
  // The cases are built before any server exists, so the limit is written out here and compared
  // with the loaded value inside the loop.
  const double exitSpeed = 1.5;  // the bundled exit_max_speed
  // The last case sets no wreck or burning flag: zero durability alone rules the car at 0.2 out,
  // and the sound one at 0.5, though farther off, is entered.
  const tc cases[] = {
      {"the nearer body edge wins", {{0.6, {}}, {0.3, {}}}, 1},
      {"a tie goes to the earlier view", {{0.4, {}}, {0.4, {}}}, 0},
      {"a car out of use_reach", {{1.3, {}}}, -1},
      {"a wreck", {{0.3, [](city::carView& v) { v.Wreck = true, v.State.Durability = 0; }}}, -1},
      {"a burning car", {{0.3, [](city::carView& v) { v.Burning = true, v.State.Durability = 0; }}}, -1},
      {"a car at exit_max_speed", {{0.3, [&](city::carView& v) { v.State.VX = exitSpeed; }}}, -1},
      {"a car on the deck above", {{0.3, [](city::carView& v) { v.State.Level = 1; }}}, -1},
      {"a slow one beside a wreck", {{0.2, [](city::carView& v) { v.State.Durability = 0; }}, {0.5, {}}}, 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture fx;
    ASSERT_EQ(fx.srv->person.ExitMaxSpeed, exitSpeed);
    client ann = joinWith(fx, "ann", true);
    city::world w = *fx.srv->last;
    // use() picks from the cars in the view it is given, so emptying the list leaves just the cars
    // that the case adds.
    w.cars.clear();  // her own car aside
    city::personView* me = bodyOf(w, ann.ss->avatar);
    ASSERT_NE(me, nullptr);
    me->State.X = 64;
    me->State.Y = 64;
    me->LastInput = 17;
    me->Vitals.Health = 80;
    const std::uint32_t body = me->ID;
    // Alternately to the right and to the left of the body, so a tie is two mirrored cars.
    const double half = defaultModel(fx).Width / 2;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < c.cars.size(); ++i) {
      const double side = i % 2 == 0 ? -1 : 1;
      // The gap runs from the body's centre to the near side of the car. For the gaps 0.6 and 0.3
      // the first car's side lies at y = 63.4 and the second's at y = 64.3, so index 1 wins.
      city::carView v = carAt(fx, 64, 64 + side * (c.cars[i].gap + half), 0);
      if (c.cars[i].tune) c.cars[i].tune(v);
      ids.push_back(v.ID);
      w.cars.push_back(v);
    }
    w.changed();
    fx.srv->use(body, w);
    if (c.enters < 0) {
      EXPECT_TRUE(ann.ss->onFoot);
      EXPECT_EQ(ann.ss->avatar, body);
      for (std::uint32_t id : ids) EXPECT_EQ(takeOf(fx, id), nullptr);
      continue;
    }
    const std::uint32_t want = ids[static_cast<std::size_t>(c.enters)];
    EXPECT_FALSE(ann.ss->onFoot);
    EXPECT_EQ(ann.ss->avatar, want);
    // Health moves from the body to the session on entry, since the body that held it is about to
    // be removed.
    EXPECT_EQ(ann.ss->health, 80);
    EXPECT_EQ(fx.srv->avatars.at(want), ann.ss);
    // The body's id has to leave all three tables at once. One left behind would let a later
    // command be sent to a body that no longer exists.
    EXPECT_FALSE(fx.srv->avatars.contains(body));
    EXPECT_FALSE(fx.srv->ids.contains(body));
    EXPECT_FALSE(fx.srv->entZone.contains(body));
    const city::command* take = takeOf(fx, want);
    ASSERT_NE(take, nullptr);
    // The take command hands over the body's last input number, so the car goes on counting at 17
    // and the client need not start again.
    EXPECT_EQ(take->lastInput, 17u);
    EXPECT_EQ(waiting(fx, [body](const city::command& k) { return k.remove == body; }).size(), 1u);
    EXPECT_TRUE(fx.srv->crimes.empty());  // nobody's car: no theft
  }
}

TEST(OnFoot, GettingInAndOutThroughTheZonesKeepsTheInputsNumbered) {
  fixture fx;
  client ann = joinWith(fx, "ann", true);
  const std::uint32_t car = fx.srv->last->cars.at(0).ID;
  // Each round starts on foot, enters the car and leaves it again, so three rounds create three
  // new bodies around one car. A leak of one id per round would show in the counts after the loop.
  for (int round = 0; round < 3; ++round) {
    const std::uint32_t body = ann.ss->avatar;
    fx.srv->use(body, *fx.srv->last);
    ASSERT_EQ(ann.ss->avatar, car);
    // use() only queues its commands. The tick applies them and builds a new view, without which
    // the exit below would look for the driver in an old one.
    fx.tick();
    const city::carView* v = fx.srv->carIn(*fx.srv->last, car);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(fx.srv->npcs.parked.contains(car));
    fx.srv->use(car, *fx.srv->last);
    ASSERT_TRUE(ann.ss->onFoot);
    fx.tick();
    // body still holds the id from the start of the round; the session has moved on to a new one.
    EXPECT_FALSE(fx.srv->last->find(body).ok);  // the old body left the world
  }
  // One car and one body, and no id kept for anything else.
  EXPECT_EQ(fx.srv->last->cars.size(), 1u);
  EXPECT_EQ(fx.srv->last->foot.size(), 1u);
  // One id for the car and one for the body she stands in now.
  EXPECT_EQ(fx.srv->ids.size(), 2u);
  EXPECT_EQ(fx.srv->avatars.size(), 1u);
}

TEST(OnFoot, AClientThatRestartsItsInputNumbersMovesNothingUntilItPassesTheOldOnes) {
  fixture fx;
  client ann = joinWith(fx, "ann", true);
  const std::uint32_t car = fx.srv->last->cars.at(0).ID;
  city::world w = *fx.srv->last;
  // Set in the view alone; it reaches the zone's car through the take command, which copies the
  // number from the view passed to use().
  bodyOf(w, ann.ss->avatar)->LastInput = 100;
  w.changed();
  fx.srv->use(ann.ss->avatar, w);
  ASSERT_EQ(ann.ss->avatar, car);
  fx.tick();
  // Puts a single full-throttle input, numbered newest, straight into the inbox of the car's zone,
  // runs one step and returns the last number the car accepted. A return value that stays at 100
  // means the input was dropped.
  auto drive = [&](std::uint32_t newest) {
    wire::InputMsg m;
    m.Newest = newest;
    wire::Input in;
    in.Throttle = 127;
    m.Inputs.push_back(in);
    city::command c;
    c.target = car;
    c.inputs = m;
    fx.srv->zones[static_cast<std::size_t>(fx.srv->entZone.at(car))].inbox.push_back(std::move(c));
    fx.tick();
    return fx.srv->carIn(*fx.srv->last, car)->LastInput;
  };
  EXPECT_EQ(drive(1), 100u);  // numbered from 1 again: ignored, no error
  EXPECT_EQ(drive(2), 100u);
  EXPECT_EQ(drive(101), 101u);  // past the old numbers it drives
  // The accepted number alone would not show that the input took effect; the speed does.
  EXPECT_GT(std::hypot(fx.srv->carIn(*fx.srv->last, car)->State.VX, fx.srv->carIn(*fx.srv->last, car)->State.VY), 0);
}

TEST(OnFoot, TakingAnNPCCarLetsItsDriverAndRidersOutOnTheSidewalk) {
  struct tc {
    const char* name;
    bool police;
    std::int64_t riders;
  };
  const tc cases[] = {{"an ordinary car with two riders", false, 2}, {"a police car", true, 0}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fixture fx = smallCity();
    client ann = joinWith(fx, "ann", true);
    // An NPC car where her own car stands, so she is at its left door.
    const city::carView own = fx.srv->last->cars.at(0);
    // Clears the spot first, so the NPC car can take exactly the same pose without two cars
    // overlapping.
    fx.srv->removeNPC(own.ID);
    const std::int64_t model = c.police ? fx.srv->npcs.policeModel : fx.srv->vehicles.PlayerDefault;
    // The model is used as an index into the vehicle table, so a negative police model must stop
    // the test here.
    ASSERT_GE(model, 0);
    const std::uint32_t car = putCar(fx, own.State.X, own.State.Y, own.State.H, model, [&](city::Car& k) {
      k.Parked = false;
      k.Police = c.police;
    });
    // An NPC car is known by its entry in npc; a police car needs cops as well, and riders exist
    // only as a count under the car's id. use() has to clear all three.
    fx.srv->npcs.npc.insert(car);
    if (c.police) fx.srv->npcs.cops.insert(car);
    if (c.riders > 0) fx.srv->npcs.npcRiders[car] = c.riders;
    fx.tick();
    const city::carView* before = fx.srv->carIn(*fx.srv->last, car);
    ASSERT_NE(before, nullptr);
    // Worked out from the same view that use() gets, after the tick, because the car may have
    // moved during that step.
    const city::doorAt door = fx.srv->doorSpot(model, before->State);
    ASSERT_TRUE(door.ok);
    const city::found me = fx.srv->last->find(ann.ss->avatar);
    ASSERT_TRUE(me.ok);
    // Copied now, as the tick further down replaces the last view.
    const std::uint32_t lastInput = fx.srv->last->foot[me.pos].LastInput;

    fx.srv->use(ann.ss->avatar, *fx.srv->last);
    ASSERT_EQ(ann.ss->avatar, car);
    ASSERT_EQ(fx.srv->crimes.size(), 1u);
    const city::crime& k = fx.srv->crimes[0];
    EXPECT_EQ(k.Kind, c.police ? "steal_special" : "steal_car");
    // By the time the crime is recorded the thief's avatar is the stolen car, so the car's id
    // stands both for the one who did it and for the victim.
    EXPECT_EQ(k.By, car);
    EXPECT_EQ(k.Victim, car);
    EXPECT_FALSE(fx.srv->npcs.npc.contains(car));
    EXPECT_FALSE(fx.srv->npcs.cops.contains(car));
    EXPECT_FALSE(fx.srv->npcs.npcRiders.contains(car));
    ASSERT_EQ(takeOf(fx, car)->lastInput, lastInput);

    const auto out = newWalkers(fx);
    // Nobody vanishes with the theft: the driver and two riders make three walkers, and the police
    // car with no riders makes one. The driver is queued first, which out[0] below depends on.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(1 + c.riders));
    const traffic::Walker& driver = *out[0];
    EXPECT_DOUBLE_EQ(driver.X, door.x);
    EXPECT_DOUBLE_EQ(driver.Y, door.y);
    // A walker moves along a sidewalk edge, so the driver needs the edge nearest to the door as
    // well as a position.
    EXPECT_EQ(driver.Edge, fx.srv->graph.NearestWalk(door.x, door.y).Edge);
    EXPECT_EQ(driver.Wait, 0);
    EXPECT_EQ(driver.Vitals.Health, fx.srv->combat.Health);
    EXPECT_FALSE(driver.Vitals.Dead);
    EXPECT_EQ(driver.Officer, c.police);
    if (c.police) {
      EXPECT_EQ(driver.Look, fx.srv->pol.OfficerLook);
    }
    // A walker missing from this table would be walking in a zone without the server knowing of
    // it.
    for (const traffic::Walker* w : out) EXPECT_EQ(fx.srv->walkers.count(w->ID), 1u);

    // From the next step the car follows her inputs and shows no police flag.
    fx.tick();
    const city::carView* after = fx.srv->carIn(*fx.srv->last, car);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(after->Police);
    EXPECT_EQ(after->LastInput, lastInput);
  }
}

TEST(OnFoot, CarjackingPutsTheDriverOnFootWithTheirHealthAndWeapons) {
  struct tc {
    const char* name;
    bool corridor;
  };
  for (const tc& c : {tc{"a free door", false}, tc{"both doors blocked", true}}) {
    SCOPED_TRACE(c.name);
    fixture fx({}, {}, c.corridor ? corridorMap() : servertest::roadMap());
    client ann = joinWith(fx, "ann", false);
    client bob = joinWith(fx, "bob", true);
    if (!bob.ss->onFoot) {  // his car, too, stands in the corridor: he gets out in the open
      // The pose is east of x = 100, where the map has no walls, so a door is free and putting him
      // on foot must succeed.
      ASSERT_TRUE(fx.srv->putOnFoot(bob.ss, 0, sim::NewState(defaultModel(fx), 110, 30, 0), 0, false).ok);
      // Brings Bob's body into the view and empties the inbox. Without this tick his own body
      // would be counted later, where no new body is expected.
      fx.tick();
    }
    const std::uint32_t car = ann.ss->avatar;
    // Health and weapons are set on the session, which keeps them while she drives; the new body
    // must receive both.
    ann.ss->health = 70;
    ann.ss->arms.Slots[0] = sim::Slot{3, 12};
    city::world w = *fx.srv->last;
    city::carView* v = viewOf(w, car);
    ASSERT_NE(v, nullptr);
    v->State = sim::NewState(defaultModel(fx), 64, 64, 0);
    v->LastInput = 9;
    city::personView* me = bodyOf(w, bob.ss->avatar);
    ASSERT_NE(me, nullptr);
    // In front of the car: the corridor leaves room there.
    me->State.X = 64 + defaultModel(fx).Length / 2 + 0.5;
    me->State.Y = 64;
    me->State.Level = 0;
    const std::uint32_t bobBody = me->ID;
    w.changed();
    fx.srv->use(bobBody, w);
    // The attempt counts as a theft even when it fails. In the corridor the victim has no door to
    // get out of, so the car does not change hands, yet the crime still names it.
    ASSERT_EQ(fx.srv->crimes.size(), 1u);  // raised either way
    EXPECT_EQ(fx.srv->crimes[0].Kind, "steal_car");
    EXPECT_EQ(fx.srv->crimes[0].By, car);
    if (c.corridor) {
      EXPECT_EQ(ann.ss->avatar, car);
      EXPECT_FALSE(ann.ss->onFoot);
      // The jacker stays the body he was. Nothing is queued for either player, so a refused
      // carjacking has no effect beyond the crime.
      EXPECT_EQ(bob.ss->avatar, bobBody);
      EXPECT_TRUE(newPersons(fx).empty());
      EXPECT_EQ(takeOf(fx, car), nullptr);
      continue;
    }
    EXPECT_EQ(bob.ss->avatar, car);
    ASSERT_TRUE(ann.ss->onFoot);
    const auto bodies = newPersons(fx);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]->ID, ann.ss->avatar);
    EXPECT_EQ(bodies[0]->Vitals.Health, 70);
    EXPECT_EQ(bodies[0]->Arms.Slots[0].Weapon, 3);
    EXPECT_EQ(bodies[0]->Arms.Slots[0].Ammo, 12);
    // The victim's body goes on from the car's last input number, while the car from now on
    // follows the jacker's.
    EXPECT_EQ(bodies[0]->Inputs.LastInput, 9u);
    EXPECT_EQ(ann.ss->arms.Slots[0].Weapon, 0);  // the weapons went with her
    EXPECT_EQ(fx.srv->avatars.at(car), bob.ss);
  }
}

TEST(OnFoot, ABlastKillsThePlayerInsideBesideTheCarOrAtItsCentre) {
  for (const bool corridor : {false, true}) {
    SCOPED_TRACE(corridor ? "doors blocked" : "a free door");
    fixture fx({}, {}, corridor ? corridorMap() : servertest::roadMap());
    client ann = joinWith(fx, "ann", false);
    const std::uint32_t car = ann.ss->avatar;
    // Copied out of the view, so the pose is still there after the car list is emptied.
    const city::carView v = *fx.srv->carIn(*fx.srv->last, car);
    city::world w = *fx.srv->last;
    w.cars.clear();  // the blast record alone gives the car
    fx.srv->blastAt(city::blast{car, v.Model, v.State}, w);
    ASSERT_TRUE(ann.ss->onFoot);
    EXPECT_TRUE(fx.srv->npcs.parked.contains(car));
    const auto bodies = newPersons(fx);
    ASSERT_EQ(bodies.size(), 1u);
    const city::Person& p = *bodies[0];
    EXPECT_TRUE(p.Vitals.Dead);
    EXPECT_EQ(p.Vitals.Health, 0);
    EXPECT_GT(p.State.Down, 0);
    const city::doorAt door = fx.srv->doorSpot(v.Model, v.State);
    // doorSpot() is the oracle for both cases: with a free door the body lies at that door, and
    // with none it lies at the car's own centre rather than nowhere.
    EXPECT_EQ(door.ok, !corridor);
    EXPECT_DOUBLE_EQ(p.State.X, corridor ? v.State.X : door.x);
    EXPECT_DOUBLE_EQ(p.State.Y, corridor ? v.State.Y : door.y);
    // The next step reports the death.
    const std::uint32_t body = p.ID;
    fx.tick();
    bool reported = false;
    for (const city::Zone& z : fx.srv->zones)
      for (const city::death& d : z.died) reported |= d.ID == body && d.Player;
    EXPECT_TRUE(reported);
  }
}

TEST(OnFoot, ABlastOfAnNPCCarKillsItsDriverAndRiders) {
  fixture fx = smallCity();
  client ann = joinWith(fx, "ann", false);
  const city::carView mine = *fx.srv->carIn(*fx.srv->last, ann.ss->avatar);
  // Almost on top of Ann's car, 0.01 blocks away. The blast record names the car by id, so being
  // this close must not draw her in.
  const std::uint32_t car = putCar(fx, mine.State.X, mine.State.Y + 0.01, mine.State.H, fx.srv->vehicles.PlayerDefault);
  fx.srv->npcs.npc.insert(car);
  fx.srv->npcs.npcRiders[car] = 2;
  const sim::CarState st = sim::NewState(defaultModel(fx), mine.State.X, mine.State.Y, mine.State.H);
  fx.srv->blastAt(city::blast{car, fx.srv->vehicles.PlayerDefault, st}, *fx.srv->last);
  const auto dead = newWalkers(fx);
  // The driver and the two riders counted for the car: 1 + 2 = 3.
  ASSERT_EQ(dead.size(), 3u);
  for (const traffic::Walker* d : dead) {
    EXPECT_TRUE(d->Vitals.Dead);
    EXPECT_EQ(d->Vitals.Health, 0);
    EXPECT_GT(d->Down, 0);
  }
  EXPECT_FALSE(fx.srv->npcs.npc.contains(car));
  // What is left of the car passes from the NPC table to the parked one, and its rider count goes
  // too, or the same riders could be let out twice.
  EXPECT_TRUE(fx.srv->npcs.parked.contains(car));
  EXPECT_FALSE(fx.srv->npcs.npcRiders.contains(car));
  EXPECT_FALSE(ann.ss->onFoot);  // a blast elsewhere leaves her alone
}

// The respawn time loads unchecked: a negative one (or not a number) respawns at once, a
// huge one waits the longest span of ticks, also across the tick counter's wrap.
TEST(Respawn, TheRespawnTimeAtItsExtremesNeverWrapsTheTick) {
  struct tc {
    const char* name;
    double time;
    bool waits;
  };
  // Turning a negative, non-finite or oversized double straight into an unsigned tick count is
  // undefined in C++, so the time has to be limited before it becomes ticks.
  for (const tc& c : {tc{"negative", -5, false}, tc{"not a number", std::nan(""), false}, tc{"huge", 1e300, true},
                      tc{"infinite", INFINITY, true}}) {
    SCOPED_TRACE(c.name);
    fixture fx;
    fx.srv->combat.RespawnTime = c.time;
    fx.srv->places.Hospitals = {{100, 100}};
    client ann = joinWith(fx, "ann", true);
    const std::uint32_t body = ann.ss->avatar;
    // The body is changed in whichever zone owns it, not in a copied view, because here real steps
    // have to find it dead.
    for (city::Zone& z : fx.srv->zones) {
      if (auto it = z.persons.find(body); it != z.persons.end()) {
        it->second.Vitals.Dead = true;
        it->second.Vitals.Health = 0;
        it->second.State.Down = city::deadDownSeconds;
      }
    }
    // Starts 20 ticks below the largest 32-bit value, at 4294967275. The 21st tick wraps to 0 and
    // the loop ends at 39, so a plain comparison with a due tick past the wrap would give the
    // wrong answer.
    fx.srv->tick = 4294967295u - 20;
    for (int i = 0; i < 60; ++i) fx.tick();  // across the wrap
    EXPECT_EQ(ann.ss->avatar == body, c.waits);
  }
}

TEST(Respawn, ADeadPlayerComesBackAtTheHospitalAfterRespawnTime) {
  fixture fx;
  // These two values fix the numbers below: 30 ticks a second for 5 seconds is 150 ticks, so a
  // death seen at tick 1000 is due at 1150.
  ASSERT_EQ(fx.srv->cfg.TickRate, 30);
  ASSERT_EQ(fx.srv->combat.RespawnTime, 5);
  fx.srv->eco.HealCost = 50;
  fx.srv->eco.ProtectedCash = 1000;  // the death drops nothing: only the bill moves cash
  // From (90, 95) the first hospital is about 11 blocks away and the second over 100, so the
  // choice is clear.
  fx.srv->places.Hospitals = {{100, 100}, {20, 20}};
  client ann = joinWith(fx, "ann", true);
  const std::uint32_t body = ann.ss->avatar;
  for (city::Zone& z : fx.srv->zones) {
    if (auto it = z.persons.find(body); it != z.persons.end()) {
      it->second.State.X = 90;  // nearer the first hospital
      it->second.State.Y = 95;
      it->second.Vitals.Dead = true;
      it->second.Vitals.Health = 0;
      it->second.State.Down = city::deadDownSeconds;
      it->second.Inputs.LastInput = 77;
    }
  }
  fx.srv->tick = 1000;
  std::uint32_t at = 0;
  // at keeps the tick as it was before the step, so after the loop it names the step that brought
  // the player back. The bound of 200 leaves room beyond the 150 due and ends the test if the
  // respawn fails.
  for (int i = 0; i < 200 && ann.ss->avatar == body; ++i) {
    at = fx.srv->tick;
    fx.tick();
    if (at == 1000) {
      EXPECT_EQ(ann.ss->respawn, 1150u);
    }
  }
  ASSERT_NE(ann.ss->avatar, body);
  EXPECT_EQ(at, 1150u);
  // Zero means no respawn is pending; the due tick must be cleared or the next death would start
  // with an old one.
  EXPECT_EQ(ann.ss->respawn, 0u);
  EXPECT_FALSE(fx.srv->avatars.contains(body));
  EXPECT_EQ(fx.srv->avatars.at(ann.ss->avatar), ann.ss);
  // The new body is queued during the last step and not yet consumed, so it can still be read from
  // the inbox here.
  const auto born = newPersons(fx);
  ASSERT_EQ(born.size(), 1u);
  const city::Person& p = *born[0];
  EXPECT_EQ(p.ID, ann.ss->avatar);
  EXPECT_DOUBLE_EQ(p.State.X, 100);  // the hospital itself: no sidewalks on this map
  EXPECT_DOUBLE_EQ(p.State.Y, 100);
  EXPECT_EQ(p.State.Level, 0);
  EXPECT_EQ(p.Vitals.Health, fx.srv->combat.Health);
  EXPECT_EQ(p.Vitals.Protect, fx.srv->combat.SpawnProtect);
  EXPECT_FALSE(p.Vitals.Dead);
  for (const sim::Slot& slot : p.Arms.Slots) EXPECT_EQ(slot.Weapon, 0);
  // The number moves over from the dead body, so the client's next inputs are accepted without a
  // restart.
  EXPECT_EQ(p.Inputs.LastInput, 77u);
  EXPECT_EQ(p.Look, ann.ss->look);
  EXPECT_TRUE(fx.logged("msg=\"player respawned\" entity=" + std::to_string(p.ID) + " x=100 y=100"));
  // The hospital's bill.
  fx.pump();
  fx.tick();
  EXPECT_EQ(ann.ss->cash, 450);
  // The old body stays until body_time and is then forgotten.
  EXPECT_TRUE(fx.srv->last->find(body).ok);
}

TEST(Respawn, TheHospitalChargesCashUpToHealCost) {
  struct tc {
    std::int64_t cash, cost, left;
  };
  // The charge is the smaller of cash and cost: 30 against 50 takes 30 and leaves 0. A cost of
  // zero or below takes nothing, so a negative one cannot pay the player.
  for (const tc& c : {tc{500, 50, 450}, tc{30, 50, 0}, tc{0, 50, 0}, tc{500, 0, 500}, tc{500, -5, 500}}) {
    SCOPED_TRACE(testing::Message() << "cash " << c.cash << " cost " << c.cost);
    fixture fx;
    client ann = joinWith(fx, "ann", true);
    if (c.cash < 500) {
      // Spend down to the case's cash first.
      const std::int64_t spend = 500 - c.cash;
      fx.srv->pay(
          ledger::Entry{city::key("t"), "test", {{ledger::Cash(ann.ss->player), -spend}, {"sys:hospital", spend}}, {}},
          nullptr);
      fx.pump();
      fx.tick();
      ASSERT_EQ(ann.ss->cash, c.cash);
    }
    ann.ss->cash = c.cash;
    fx.srv->eco.HealCost = c.cost;
    fx.srv->heal(*ann.ss);
    // Counted before the pump: a charge of nothing must not queue an entry at all.
    EXPECT_EQ(fx.srv->work->queued(), c.cash > 0 && c.cost > 0 ? 1u : 0u);
    fx.pump();
    fx.tick();
    EXPECT_EQ(ann.ss->cash, c.left);
  }
}

// Sets the tick by hand and calls dropMoney() and revivals() directly, with no step between them,
// so the exact tick on which the revival falls due can be checked.
TEST(Revival, ADeadPedestrianWalksAgainNearTheHospitalWhenDue) {
  fixture fx = smallCity();
  fx.srv->places.Hospitals = {{60, 60}};
  // A pedestrian's death queues a revival; a player's does not.
  fx.srv->tick = 350;
  fx.srv->dropMoney(city::death{1, 30, 40, 0, false, {}});
  fx.srv->dropMoney(city::death{2, 30, 40, 0, true, {}});
  ASSERT_EQ(fx.srv->foot.revive.size(), 1u);
  // Queued at tick 350 with a delay of 150 ticks. At 499 it has to wait; at 500 it is due, so the
  // limit itself counts.
  EXPECT_EQ(fx.srv->foot.revive[0].at, 500u);
  fx.srv->tick = 499;
  fx.srv->revivals();
  EXPECT_EQ(fx.srv->foot.revive.size(), 1u);
  EXPECT_TRUE(newWalkers(fx).empty());
  fx.srv->tick = 500;
  fx.srv->revivals();
  EXPECT_TRUE(fx.srv->foot.revive.empty());
  const auto born = newWalkers(fx);
  ASSERT_EQ(born.size(), 1u);
  const traffic::Walker& w = *born[0];
  EXPECT_EQ(w.Vitals.Health, fx.srv->combat.Health);  // dressed
  EXPECT_EQ(w.Wait, 0);
  EXPECT_EQ(w.Vitals.Protect, fx.srv->combat.SpawnProtect);
  // The new walker belongs to the sidewalk nearest the hospital at (60, 60), not to the place of
  // death at (30, 40).
  EXPECT_EQ(w.Edge, fx.srv->graph.NearestWalk(60, 60).Edge);
  EXPECT_EQ(fx.srv->walkers.count(w.ID), 1u);
  EXPECT_EQ(fx.srv->ids.count(w.ID), 1u);

  // Without a hospital no revival is queued; without sidewalks a due one is dropped.
  fx.srv->places.Hospitals.clear();
  fx.srv->dropMoney(city::death{3, 30, 40, 0, false, {}});
  EXPECT_TRUE(fx.srv->foot.revive.empty());
  // The default fixture has a road map but no sidewalks. Even with a hospital nothing is queued
  // there, so the entry is pushed by hand to reach the code for a due revival.
  fixture open;
  open.srv->places.Hospitals = {{60, 60}};
  open.srv->dropMoney(city::death{3, 30, 40, 0, false, {}});
  EXPECT_TRUE(open.srv->foot.revive.empty());
  open.srv->foot.revive.push_back({0, 30, 40});
  open.srv->revivals();
  EXPECT_TRUE(open.srv->foot.revive.empty());
  EXPECT_TRUE(newWalkers(open).empty());
}

TEST(SpotFinders, PlaceSpotAndSpawnNear) {
  fixture fx = smallCity();
  const double cx = static_cast<double>(fx.srv->world.Width) / 2, cy = static_cast<double>(fx.srv->world.Height) / 2;
  // An empty list measures from the map centre.
  const city::spotXY none = fx.srv->placeSpot({}, 3, 3);
  const city::spotXY centre = fx.srv->placeSpot({{cx, cy}}, 3, 3);
  EXPECT_DOUBLE_EQ(none.X, centre.X);
  EXPECT_DOUBLE_EQ(none.Y, centre.Y);
  // The nearest place, on its nearest free sidewalk point.
  const city::spotXY near = fx.srv->placeSpot({{cx, cy}, {20, 20}}, 25, 25);
  // Builds the expected point independently: the nearest sidewalk edge to the hospital-like place
  // at (20, 20), then the point at distance S along that edge.
  const traffic::WalkSpot ws = fx.srv->graph.NearestWalk(20, 20);
  const traffic::PointDir pd = fx.srv->graph.Edges[static_cast<std::size_t>(ws.Edge)].WalkAt(ws.S);
  EXPECT_DOUBLE_EQ(near.X, pd.X);
  EXPECT_DOUBLE_EQ(near.Y, pd.Y);

  const sim::CarParams& p = defaultModel(fx);
  // Without a usable radius the fallback pose (1, 2, 3) comes back unchanged. Copying the
  // generator first and comparing the next value of both shows that no random number was used,
  // which keeps later draws the same.
  for (const double r : {0.0, -1.0, nan}) {
    base::Pcg before = fx.srv->rng;
    EXPECT_EQ(fx.srv->spawnNear(p, cx, cy, r, 1, 2, 3), std::make_tuple(1.0, 2.0, 3.0));
    EXPECT_EQ(fx.srv->rng.next(), before.next());  // no draw
  }
  // The point (-1, -1) lies outside the map, and the result is measured from the centre instead:
  // within the spawn spread, and at a pose where the car touches no wall.
  const auto [x, y, h] = fx.srv->nearSpawn(p, -1, -1, 0);
  EXPECT_LE(std::hypot(x - cx, y - cy), fx.srv->cfg.People.SpawnSpread);
  EXPECT_FALSE(sim::Collides(p, x, y, h, 0, fx.srv->world));
}

}  // namespace
