// The metro in process: the station panel, the choice, the refusals at the entry, the trip
// without a body and the arrival.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "city/metro.h"
#include "ledger/entry.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::notices;

// Joins with a real hello that has on_foot set, so the returned client has a session whose avatar
// is a walking body in the server's last view. The ticks on both sides let the server take in the
// connection first and the hello after it.
client joinOnFoot(fixture& fx, const std::string& name) {
  client c = fx.open();
  fx.tick();
  auto h = servertest::hello(name);
  h.set_on_foot(true);
  fx.sendHello(c, h);
  fx.tick();
  fx.pump();
  fx.tick();
  return c;
}

// The pointer leads into w.foot, so it holds only while w lives and its list does not grow;
// callers keep their own copy of the world for that. Null when nobody on foot has the id.
city::personView* bodyOf(city::world& w, std::uint32_t id) {
  for (city::personView& p : w.foot)
    if (p.ID == id) return &p;
  return nullptr;
}

// Keeps the order of arrival, which the trip test needs to tell the panel from the ride.
std::vector<kiv::city::CityMetro> metroMessages(const servertest::heard& h) {
  std::vector<kiv::city::CityMetro> out;
  for (const auto& m : h.reliable)
    if (m.has_metro()) out.push_back(m.metro());
  return out;
}

// One player on foot standing at station 0; station 1 lies 50 blocks along x, station 2 on
// the same spot as station 0 (two entrances of one hall).
struct metroScene {
  fixture fx;
  client ann;
  double x = 0, y = 0;

  explicit metroScene(std::int64_t fare = 5) {
    ann = joinOnFoot(fx, "ann");
    city::world w = *fx.srv->last;
    const city::personView* me = bodyOf(w, ann.ss->avatar);
    EXPECT_NE(me, nullptr);
    x = me->State.X, y = me->State.Y;
    // The far station goes to the other side when the world is too narrow, so the distance stays
    // 50 and the trip time is the same either way.
    const double far = x + 50 < static_cast<double>(fx.srv->world.Width) ? x + 50 : x - 50;
    // A ride from station 0 to 1 takes 50 * 0.1 = 5 seconds, well inside 2 to 120, so neither
    // limit alters it.
    fx.srv->metroRules = city::MetroRules{.Fare = fare, .TimeMin = 2, .TimeMax = 120, .SecondsPerBlock = 0.1,
                                          .Reach = 3, .NpcEvery = 10};
    fx.srv->places.Metro = {{x, y, "A"}, {far, y, "B"}, {x, y, "C"}};
    fx.srv->stations = city::newStationEdges(fx.srv->places.Metro, nullptr);
    // Takes out what the join sent, so the next listen returns only what the test itself causes.
    ann.listen(fx.now());
  }
  // One input message whose newest sequence number is seq.
  void input(std::uint32_t seq) {
    // The first four bytes are overwritten with seq in the machine's own byte order; the rest is
    // the same in each message.
    std::vector<std::uint8_t> body = {0, 0, 0, 0, 0, 0, 0, 0, 1, 127, 0, 0};
    std::memcpy(body.data(), &seq, 4);
    const transport::Message m{transport::TypeInput, body};
    fx.send(ann, std::span(&m, 1));
  }
  void choose(int to, bool ride = true) {
    kiv::city::CityReliable m;
    m.mutable_metro()->set_ride(ride);
    m.mutable_metro()->set_to(to);
    fx.sendReliable(ann, m);
  }
  // Calls the server's use action directly on a copy of the last view, so the panel opens without
  // waiting for a tick.
  void use() {
    city::world w = *fx.srv->last;
    fx.srv->use(ann.ss->avatar, w);
  }
  // Reads the balance from the ledger, not the session's own cash figure; the trip test checks
  // that both drop by the fare.
  std::int64_t cash() { return *fx.srv->bank->Balance(ledger::Context(), ledger::Cash(ann.ss->player)); }
};

TEST(Metro, ThePanelOpensAtAStationUnlessWanted) {
  metroScene s;
  s.use();
  auto got = metroMessages(s.ann.listen(s.fx.now()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].open());
  EXPECT_EQ(got[0].at(), 0);  // the first station in reach, in file order
  EXPECT_EQ(got[0].fare(), 5);
  EXPECT_EQ(s.ann.ss->metro.at, 0);

  metroScene wanted;
  wanted.ann.ss->wanted.level = 1;
  wanted.use();
  auto h = wanted.ann.listen(wanted.fx.now());
  EXPECT_TRUE(metroMessages(h).empty());
  EXPECT_EQ(notices(h), std::vector<std::string>{"No metro while you're wanted"});
  EXPECT_EQ(wanted.ann.ss->metro.at, -1);

  // Without the rules no station is in use: the press goes on to the cars.
  metroScene off;
  off.fx.srv->metroRules.reset();
  off.use();
  EXPECT_TRUE(metroMessages(off.ann.listen(off.fx.now())).empty());
}

TEST(Metro, ChoicesThatChangeNothing) {
  struct Case {
    const char* name;
    bool panel;
    int to;
    bool ride;
  };
  // Station indexes run from 0 to 2 in the scene, so -1 and 3 are the nearest values outside the
  // range.
  const Case cases[] = {
      {"no panel open", false, 1, true}, {"to below range", true, -1, true}, {"to beyond range", true, 3, true},
      {"to the open station", true, 0, true}, {"not a ride", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metroScene s;
    if (c.panel) s.use();
    s.choose(c.to, c.ride);
    s.fx.tick();
    EXPECT_EQ(s.ann.ss->metro.to, -1);
    EXPECT_FALSE(s.ann.ss->metro.trip);
    EXPECT_NE(s.ann.ss->avatar, 0u);
  }
  // Before the welcome a choice is ignored.
  fixture fx;
  client c = fx.open();
  fx.tick();
  kiv::city::CityReliable m;
  m.mutable_metro()->set_ride(true);
  m.mutable_metro()->set_to(1);
  fx.sendReliable(c, m);
  fx.tick();
  EXPECT_EQ(c.ss->metro.to, -1);
}

TEST(Metro, RefusalsAtTheEntryCloseTheChoice) {
  struct Case {
    const char* name;
    std::function<void(metroScene&, city::personView&)> tune;
    std::string notice;  // empty: a silent refusal
  };
  // Distance and money lie just past the limit: 6.01 is a little over twice the reach of 3, and
  // cash of 4 is one short of the fare of 5.
  const Case cases[] = {
      {"down", [](metroScene&, city::personView& p) { p.State.Down = 0.5; }, ""},
      {"dead", [](metroScene&, city::personView& p) { p.Vitals.Dead = true; }, ""},
      {"walked away", [](metroScene& s, city::personView& p) { p.State.X = s.x + 6.01; },
       "You walked away from the metro entrance"},
      {"wanted since the panel", [](metroScene& s, city::personView&) { s.ann.ss->wanted.level = 2; },
       "No metro while you're wanted"},
      {"not enough money", [](metroScene& s, city::personView&) { s.ann.ss->cash = 4; },
       "The fare is $5 — not enough money"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metroScene s;
    // The panel and the choice are set by hand and enterMetro is called directly, so each tune
    // falls between the choice and the entry.
    s.ann.ss->metro.at = 0;
    s.ann.ss->metro.to = 1;
    const std::uint32_t body = s.ann.ss->avatar;
    city::world w = *s.fx.srv->last;
    c.tune(s, *bodyOf(w, body));
    // The body was altered in place, so the view must be told before enterMetro reads it.
    w.changed();
    s.fx.srv->enterMetro(s.ann.ss, w);
    auto h = s.ann.listen(s.fx.now());
    EXPECT_EQ(notices(h), c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice});
    EXPECT_TRUE(metroMessages(h).empty());
    // A refusal clears the panel as well as the choice, so the player has to press use again; the
    // body stays as it was.
    EXPECT_EQ(s.ann.ss->metro.at, -1);
    EXPECT_EQ(s.ann.ss->metro.to, -1);
    EXPECT_FALSE(s.ann.ss->metro.trip);
    EXPECT_EQ(s.ann.ss->avatar, body);
  }
}

TEST(Metro, ATripTakesTheBodyAwayAndBringsItUpAtTheDestination) {
  metroScene s;
  const std::int64_t before = s.cash();
  const std::uint32_t body = s.ann.ss->avatar;
  s.use();
  s.choose(1);
  // The step runs before the tick counter moves on.
  const std::uint32_t start = s.fx.srv->tick;
  s.fx.tick();
  ASSERT_TRUE(s.ann.ss->metro.trip);
  // Avatar 0 stands for a player without a body, and the old id must be gone from both tables at
  // once.
  EXPECT_EQ(s.ann.ss->avatar, 0u);
  EXPECT_FALSE(s.fx.srv->avatars.contains(body));
  EXPECT_FALSE(s.fx.srv->ids.contains(body));
  // 50 blocks at 0.1 s a block: 5 s, announced as 5 and lasting 5 * tick_rate ticks.
  const auto rate = static_cast<std::uint32_t>(s.fx.srv->cfg.TickRate);
  EXPECT_EQ(s.ann.ss->metro.trip->until - start, 5 * rate);
  auto h = s.ann.listen(s.fx.now());
  auto got = metroMessages(h);
  ASSERT_EQ(got.size(), 2u);  // the panel, then the trip
  EXPECT_TRUE(got[1].ride());
  EXPECT_EQ(got[1].to(), 1);
  EXPECT_EQ(got[1].seconds(), 5u);

  // The fare is paid while the trip goes on; the inputs sent meanwhile only carry the
  // sequence on (older numbers never take it back).
  s.fx.pump();
  s.input(500);
  s.fx.tick();
  s.input(400);
  s.fx.tick();
  EXPECT_EQ(s.ann.ss->rideSeq, 500u);
  // With no body to steer, an input must not leave a command aimed at one in any zone.
  for (const city::Zone& z : s.fx.srv->zones)
    for (const city::command& c : z.inbox) EXPECT_EQ(c.target, 0u);
  std::uint32_t arrived = 0;
  bool snapshot = false;
  // Six seconds of ticks leave one to spare over the trip, so a trip that never ends fails the
  // arrival check instead of looping for ever.
  for (int i = 0; i < static_cast<int>(6 * rate) && arrived == 0; ++i) {
    s.fx.tick();
    h = s.ann.listen(s.fx.now());
    snapshot = snapshot || (!h.snapshots.empty() && s.ann.ss->metro.trip);
    // The counter has already moved on when tick returns, so the step that ended the trip carried
    // the number before it, which is comparable with start.
    if (!s.ann.ss->metro.trip) arrived = s.fx.srv->tick - 1;
    if (arrived == 0) {
      EXPECT_EQ(s.ann.ss->avatar, 0u);
    }
  }
  EXPECT_FALSE(snapshot);
  EXPECT_EQ(arrived, start + 5 * rate);
  EXPECT_EQ(s.cash(), before - 5);
  EXPECT_EQ(s.ann.ss->cash, before - 5);
  // The loop stops at the arrival, so h still holds the messages of that very tick.
  got = metroMessages(h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ride());
  EXPECT_FALSE(got[0].open());
  EXPECT_EQ(got[0].to(), 1);
  ASSERT_NE(s.ann.ss->avatar, 0u);
  EXPECT_TRUE(s.ann.ss->onFoot);
  bool seen = false;
  for (int i = 0; i < 8; ++i) {
    s.fx.tick();
    seen = seen || !s.ann.listen(s.fx.now()).snapshots.empty();
  }
  EXPECT_TRUE(seen);
  city::world w = *s.fx.srv->last;
  const city::personView* up = bodyOf(w, s.ann.ss->avatar);
  ASSERT_NE(up, nullptr);
  EXPECT_NEAR(up->State.X, s.fx.srv->places.Metro[1].X, 1e-9);
  EXPECT_NEAR(up->State.Y, s.y, 1e-9);
  // The new body takes over the sequence kept in rideSeq, so inputs older than 500 stay old after
  // the trip.
  EXPECT_EQ(up->LastInput, 500u);
}

TEST(Metro, AFreeTripNeedsNoCashAndMakesNoEntry) {
  metroScene s(0);
  s.ann.ss->cash = 0;
  s.use();
  s.choose(1);
  s.fx.tick();
  ASSERT_TRUE(s.ann.ss->metro.trip);
  EXPECT_EQ(s.fx.srv->work->queued(), 0u);
}

TEST(Metro, ATravellerWhoLeavesLeavesNothingBehind) {
  metroScene s;
  s.use();
  s.choose(1);
  s.fx.tick();
  ASSERT_TRUE(s.ann.ss->metro.trip);
  // Counted while the traveller has no body, so an arrival still carried out after the drop would
  // show as one id more.
  const std::size_t ids = s.fx.srv->ids.size();
  s.fx.srv->drop(s.ann.ss, "test");
  for (int i = 0; i < 200; ++i) s.fx.tick();
  EXPECT_EQ(s.fx.srv->ids.size(), ids);
  EXPECT_FALSE(s.fx.srv->connected(s.ann.ss));
}

}  // namespace
