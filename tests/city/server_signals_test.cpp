// Car signals: which NPC cars answer a horn or a flash, how, how often, and who hears it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

// A heading of 0 points along +x, so offsets in x are ahead of the car and offsets in y are to its
// side.
constexpr double px = 50, py = 50;  // the signalling car, heading along +x

// One welcomed player whose car signals, and the NPC cars of a hand-made world view.
struct scene {
  fixture fx;
  client me;
  // Filled by hand and given to the server by signal(). The player's own car is cars[0], and
  // several tests change it by that index.
  city::world w;

  explicit scene(const std::function<void(city::Config&)>& tune)
      : fx(
            [&](city::Config& c) {
              c.Signals = {
                  .Reach = 30, .Wide = 4, .YieldShare = 1, .YieldTime = 3, .Emotes = {"Hey!"}, .Cooldown = 2.5};
              c.Chat.HearRadius = 40;
              // Runs after the defaults, so a test overrides just what it names. An empty
              // function, as in scene s({}), leaves them as they are.
              if (tune) tune(c);
            },
            {{"Hey!", "Эй!"}}) {
    me = join("ana", "");
    w.cars.push_back(carAt(me.ss->avatar, px, py));
    w.cars[0].Horn = true;
  }

  // Goes through the whole handshake: a tick for the opening, one for the hello, the pump for the
  // work behind it and a tick for the result. The listen at the end discards what arrived
  // meanwhile, so heard() later returns new messages only.
  client join(const std::string& name, const std::string& lang) {
    client c = fx.open();
    fx.tick();
    kiv::city::CityHello h = servertest::hello(name);
    h.set_lang(lang);
    fx.sendHello(c, h);
    fx.tick();
    fx.pump();
    fx.tick();
    c.listen(fx.now());
    return c;
  }
  static city::carView carAt(std::uint32_t id, double x, double y) {
    city::carView v;
    v.ID = id;
    v.State.X = x;
    v.State.Y = y;
    return v;
  }
  // An NPC car of the view at this offset from the signalling car.
  std::uint32_t npc(double ahead, double side, bool police = false) {
    const std::uint32_t id = fx.srv->newID();
    // Membership in npcs.npc is what makes the car one that can answer; a car without it counts as
    // driven by nobody. Police cars are in both sets and do not react.
    fx.srv->npcs.npc.insert(id);
    if (police) fx.srv->npcs.cops.insert(id);
    fx.srv->entZone[id] = 0;
    w.cars.push_back(carAt(id, px + ahead, py + side));
    return id;
  }
  // The reference is valid until the next car is added, since adding may move the vector's
  // elements.
  city::carView& view(std::uint32_t id) {
    for (auto& v : w.cars)
      if (v.ID == id) return v;
    throw std::runtime_error("no such car");
  }
  void signal() {
    // Clearing the inboxes first means that yields() sees the commands of this call alone, even
    // when a test signals several times.
    for (auto& z : fx.srv->zones) z.inbox.clear();
    fx.srv->last = w;
    fx.srv->carSignals(fx.now(), *fx.srv->last);
  }
  // Collects the ids of the cars told to give way, zone by zone and in inbox order, and checks the
  // duration of each command on the way.
  std::vector<std::uint32_t> yields() const {
    std::vector<std::uint32_t> out;
    for (const auto& z : fx.srv->zones)
      for (const auto& c : z.inbox)
        if (c.yield != 0) {
          EXPECT_EQ(c.yieldFor, fx.srv->cfg.Signals.YieldTime);
          out.push_back(c.yield);
        }
    return out;
  }
  // Listening consumes the messages, so each call returns what the client heard since the one
  // before, as pairs of speaking car and text.
  std::vector<std::pair<std::uint32_t, std::string>> heard(client& c) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& m : c.listen(fx.now()).reliable)
      if (m.has_heard()) out.emplace_back(m.heard().entity_id(), m.heard().text());
    return out;
  }
  // Both halves of the generator's state. If they are equal before and after a call, no random
  // number was drawn in it.
  std::pair<std::uint64_t, std::uint64_t> rngState() const { return {fx.srv->rng.stateHi(), fx.srv->rng.stateLo()}; }
};

// The area is a strip in front of the signalling car, measured along its heading: ahead by more
// than 0 and at most 30, and at most 4 to either side. Within it only NPC cars on the same level
// react, and neither police cars nor wrecks do. With YieldShare 1 each reaction is a yield, so
// counting yields is enough.
TEST(Signals, WhichCarsReact) {
  struct Case {
    const char* name;
    std::function<void(scene&)> add;  // adds the NPC cars and says which must yield
    bool reacts;
  };
  const Case cases[] = {
      {"exactly reach ahead", [](scene& s) { s.npc(30, 0); }, true},
      {"a little beyond reach", [](scene& s) { s.npc(30.001, 0); }, false},
      {"exactly wide to the left", [](scene& s) { s.npc(10, 4); }, true},
      {"exactly wide to the right", [](scene& s) { s.npc(10, -4); }, true},
      {"a little wider", [](scene& s) { s.npc(10, 4.001); }, false},
      {"abreast", [](scene& s) { s.npc(0, 2); }, false},
      {"behind", [](scene& s) { s.npc(-5, 0); }, false},
      {"on the other level", [](scene& s) { s.view(s.npc(10, 0)).State.Level = 1; }, false},
      {"a police car", [](scene& s) { s.npc(10, 0, true); }, false},
      {"a wreck", [](scene& s) { s.view(s.npc(10, 0)).Wreck = true; }, false},
      {"another player's car",
       [](scene& s) {
         client other = s.join("bo", "");
         s.w.cars.push_back(scene::carAt(other.ss->avatar, px + 10, py));
       },
       false},
      {"a car nobody drives", [](scene& s) { s.w.cars.push_back(scene::carAt(s.fx.srv->newID(), px + 10, py)); },
       false},
      {"turned to face it",
       [](scene& s) {
         // Facing +y, the offset (0, 25) is 25 ahead and 0 to the side. With the default heading
         // the same car would be abreast and far too wide.
         s.w.cars[0].State.H = std::numbers::pi / 2;
         s.npc(0, 25);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene s({});
    c.add(s);
    s.signal();
    EXPECT_EQ(s.yields().size(), c.reacts ? 1u : 0u);
  }
}

// The random draws are checked along with the answers, because a draw without need would shift
// every later number the server takes from the same generator.
TEST(Signals, HowTheyReact) {
  {
    SCOPED_TRACE("reach 0: nothing, and no number drawn");
    scene s([](city::Config& c) { c.Signals.Reach = 0; });
    s.npc(10, 0);
    const auto before = s.rngState();
    s.signal();
    EXPECT_TRUE(s.yields().empty());
    EXPECT_EQ(s.rngState(), before);
  }
  {
    SCOPED_TRACE("no signal: no number drawn");
    scene s({});
    s.w.cars[0].Horn = false;
    s.npc(10, 0);
    const auto before = s.rngState();
    s.signal();
    EXPECT_EQ(s.rngState(), before);
  }
  {
    SCOPED_TRACE("horn and flash at once count once, and each reacting car draws once");
    scene s([](city::Config& c) { c.Signals.Emotes.clear(); });
    s.w.cars[0].Flash = true;
    const std::uint32_t a = s.npc(10, 0), b = s.npc(20, 1);
    // A copy made before the signal and moved on by two draws, one for each reacting car. The
    // server's generator must end in the same state; reacting separately to horn and flash would
    // take it further.
    base::Pcg expect = s.fx.srv->rng;
    expect.uniform();
    expect.uniform();
    s.signal();
    EXPECT_EQ(s.yields(), (std::vector<std::uint32_t>{a, b}));
    EXPECT_EQ(s.rngState(), std::pair(expect.stateHi(), expect.stateLo()));
  }
  {
    SCOPED_TRACE("yield_share 0 answers with an emote; with no emotes it yields");
    scene s([](city::Config& c) { c.Signals.YieldShare = 0; });
    const std::uint32_t a = s.npc(10, 0);
    s.signal();
    EXPECT_TRUE(s.yields().empty());
    EXPECT_EQ(s.heard(s.me), (std::vector<std::pair<std::uint32_t, std::string>>{{a, "Hey!"}}));
    s.fx.srv->cfg.Signals.Emotes.clear();
    // The car has just answered and the tick has not moved, so without this its cooldown would
    // keep it silent.
    s.fx.srv->signals.signalled.clear();
    s.signal();
    EXPECT_EQ(s.yields(), std::vector<std::uint32_t>{a});
  }
  {
    SCOPED_TRACE("at tick_rate 30 and cooldown 2.5 a car reacts again 75 ticks later");
    scene s({});
    const std::uint32_t a = s.npc(10, 0);
    // A second signalling car in the same tick finds the car already answered.
    client bo = s.join("bo", "");
    // This car stands 5 behind the first, so the NPC car is 15 ahead of it and within reach. It
    // still yields once, as the first signal has already started its cooldown.
    s.w.cars.push_back(scene::carAt(bo.ss->avatar, px - 5, py));
    s.w.cars.back().Horn = true;
    const std::uint32_t t0 = s.fx.srv->tick;
    s.signal();
    EXPECT_EQ(s.yields().size(), 1u);
    // What is stored is the first tick at which the car may answer again: 2.5 s * 30 = 75 ticks
    // on. At t0 + 74 it stays quiet, at t0 + 75 it yields.
    EXPECT_EQ(s.fx.srv->signals.signalled.at(a), t0 + 75);
    s.fx.srv->tick = t0 + 74;
    s.signal();
    EXPECT_TRUE(s.yields().empty());
    s.fx.srv->tick = t0 + 75;
    s.signal();
    EXPECT_EQ(s.yields().size(), 1u);
  }
}

// The hearing distance of 40 is measured from the car that speaks, not from the one that
// signalled, and exactly 40 still hears. The phrase is translated for each listener, so two
// players get different texts from one emote.
TEST(Signals, AnEmoteReachesEveryoneNearInTheirLanguage) {
  scene s([](city::Config& c) { c.Signals.YieldShare = 0; });
  const std::uint32_t a = s.npc(10, 0);
  client near = s.join("ru", "ru"), far = s.join("far", ""), away = s.join("away", "");
  // The car speaks at (60, 50): near is 40 from it, far a little more; away is not in the view.
  s.w.cars.push_back(scene::carAt(near.ss->avatar, px + 10, py + 40));
  s.w.cars.push_back(scene::carAt(far.ss->avatar, px + 10, py - 40.01));
  s.signal();
  using lines = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(s.heard(s.me), (lines{{a, "Hey!"}}));
  EXPECT_EQ(s.heard(near), (lines{{a, "Эй!"}}));
  EXPECT_TRUE(s.heard(far).empty());
  EXPECT_TRUE(s.heard(away).empty());
}

// The cooldown ends up as a tick number, and neither 1e300 nor NaN fits into one. The first answer
// has to come in spite of that; later ones are not checked here.
TEST(Signals, BadCooldownsAreHarmless) {
  for (double cooldown : {-5.0, 1e300, std::nan("")}) {
    SCOPED_TRACE(cooldown);
    scene s([&](city::Config& c) { c.Signals.Cooldown = cooldown; });
    s.npc(10, 0);
    s.signal();
    EXPECT_EQ(s.yields().size(), 1u);
  }
}

}  // namespace
