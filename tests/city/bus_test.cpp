// Buses in process on the generated small city: the stop index's look-ups, a player's bus
// serving stops on hand-made world views, the fares through payOnce (refusals, a full queue,
// a bank that applies and then loses the answer), the NPC buses' halts, the stocking of stops
// and the faults of bad rules.
#include "city/bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <numbers>
#include <regex>

#include "city/server.h"
#include "mapgen/fixture.h"
#include "server_fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

// The bus halts at (bx, by) and faces (dx, dy); the waiting point lies 2 blocks further along x,
// whichever way the stop faces.
city::Stop stopAt(double bx, double by, double dx, double dy) {
  return city::Stop{.X = bx + 2, .Y = by, .BX = bx, .BY = by, .DX = dx, .DY = dy};
}

TEST(StopIndex, NearAndTheHaltingStop) {
  // 0 and 1 lie 3 blocks on either side of (100, 100) and face +x; 2 faces -x; 3 is in
  // another cell 40 blocks on.
  const std::vector<city::Stop> stops = {stopAt(97, 100, 1, 0), stopAt(103, 100, 1, 0), stopAt(100, 101, -1, 0),
                                         stopAt(140, 100, 1, 0)};
  // Without a graph there is no edge to tie a stop to, so each entry of edge is -1.
  const city::stopIndex ix = city::newStopIndex(stops, nullptr);
  EXPECT_EQ(ix.edge, (std::vector<std::int64_t>{-1, -1, -1, -1}));
  struct row {
    const char* name;
    double x, y, h, r;
    int want;
  };
  const double quarter = std::numbers::pi / 2;
  // At (100, 100) stops 0 and 1 are both 3 blocks away, and the tie goes to 1. At (98, 100) they
  // are 1 and 5 blocks away, so 0 wins. Stop 2 is nearer than either (about 2.2 blocks) but faces
  // the other way, so it is found only at heading pi. The limit of 60 degrees lies between 0.87
  // rad (about 50) and 1.1 rad (about 63). Input that is not a number must give -1, not a stop.
  const row rows[] = {
      {"equal distances: the later found wins", 100, 100, 0, 5, 1},
      {"nearer one wins", 98, 100, 0, 5, 0},
      {"heading more than 60 degrees off: no halt", 100, 100, 1.1, 5, -1},
      {"heading 50 degrees off still halts", 100, 100, 0.87, 5, 1},
      {"the opposite direction finds the other stop", 100, 100, std::numbers::pi, 5, 2},
      {"a quarter turn finds nothing", 100, 100, quarter, 5, -1},
      {"out of reach", 120, 100, 0, 5, -1},
      {"in another cell", 139, 100, 0, 5, 3},
      {"a negative radius", 100, 100, 0, -1, -1},
      {"a radius that is not a number", 100, 100, 0, NAN, -1},
      {"a heading that is not a number", 100, 100, NAN, 5, -1},
      {"a position that is not a number", NAN, 100, 0, 5, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ix.stopAt(r.x, r.y, r.h, r.r), r.want);
  }
  // Radii and points as large as 1e300 fit no integer type, so the look-up has to bound its range
  // of cells instead of converting such values or walking cell by cell.
  EXPECT_EQ(ix.near(100, 100, 1e300), (std::vector<int>{0, 1, 2, 3})) << "cells by cx, then cy, list order within";
  EXPECT_TRUE(ix.near(-1e300, 1e300, 10).empty());
  // A bus point that is not a number lies in no cell.
  const city::stopIndex bad = city::newStopIndex(std::vector<city::Stop>{stopAt(NAN, 0, 1, 0)}, nullptr);
  EXPECT_TRUE(bad.near(0, 0, 1e9).empty());
}

// Values that let the expected results be worked out by hand. An AlightShare of 1 lets everyone
// who has ridden at least MinRide get off, so no draw decides it, and a ride of 10 blocks costs 2
// + 0.5 * 10 = 7. Changing a value here changes the amounts and notices expected in the tables
// below.
city::BusRules busRules() {
  city::BusRules b;
  b.Model = "bus";
  b.StopRadius = 5;
  b.StopSpeed = 1;
  b.StopTime = 0.1;  // three ticks
  b.BoardRadius = 6;
  b.AlightShare = 1;
  b.MinRide = 5;
  b.FareBase = 2;
  b.FarePerBlock = 0.5;
  b.WaitCenter = 4;
  b.WaitEdge = 1;
  b.CenterRadius = 90;
  b.WaitTime = 60;
  b.NPCStopTime = 1;
  b.NPCAlightMax = 0;
  return b;
}

const std::string& cityDir() { return mapgen::fixture::smallCity("city-bus"); }

// Two stops on ground-level sidewalks of the small city, each facing along its lane.
std::vector<city::Stop> twoStops(const traffic::Graph& g) {
  std::vector<city::Stop> out;
  for (const traffic::Edge& e : g.Edges) {
    // The stops are put at the middle of the lane and of its sidewalk, so edges on other levels,
    // dead ends and short sidewalks are passed over.
    if (e.Level != 0 || e.DeadEnd || e.WalkLength() < 10) continue;
    const traffic::PointDir lane = e.PointAt(e.LaneLength() / 2), walk = e.WalkAt(e.WalkLength() / 2);
    // A bus at one stop must count as having left the other, which takes twice the StopRadius of
    // 5, so 40 blocks between the stops leave ample room.
    if (!out.empty() && std::hypot(walk.X - out[0].X, walk.Y - out[0].Y) < 40) continue;
    out.push_back({walk.X, walk.Y, lane.X, lane.Y, lane.DX, lane.DY});
    if (out.size() == 2) break;
  }
  return out;
}

// Notices travel in job messages that are not active; active ones and those without text are
// passed over.
std::vector<std::string> noticesOf(const servertest::heard& h) {
  std::vector<std::string> out;
  for (const auto& m : h.reliable)
    if (m.has_job() && !m.job().active() && !m.job().notice().empty()) out.push_back(m.job().notice());
  return out;
}
// The duty panel of a bus comes in the taxi message. Panels keep the order of arrival, so the last
// one shows the latest state.
std::vector<kiv::city::CityTaxi> panelsOf(const servertest::heard& h) {
  std::vector<kiv::city::CityTaxi> out;
  for (const auto& m : h.reliable)
    if (m.has_taxi()) out.push_back(m.taxi());
  return out;
}

// Players who joined in a bus and went on duty, on the small city with two stops; the test
// then moves their buses in views of its own.
struct busScene {
  fixture fx;
  std::vector<client> drivers;
  std::vector<city::Stop> stops;
  std::int64_t model = -1;
  // waiter() counts up before use, so its pedestrians get ids from 900001 on, clear of the 800000s
  // that the metro test hands out.
  std::uint32_t nextWalker = 900000;

  // The order of the steps matters: the rules come first because busModel() and the duty request
  // depend on them, then the stops, then the players, who must be welcomed in a bus before they
  // can ask for duty.
  explicit busScene(int players = 1, std::shared_ptr<city::LocalBank> bank = nullptr)
      : fx([](city::Config& c) { c.Traffic.EveryTicks = 0; }, {}, mapdata::Load(cityDir()).value(),
           traffic::Load(cityDir()).value(), std::move(bank)) {
    city::Server& s = *fx.srv;
    s.jobs.Bus = busRules();
    model = s.busModel();
    EXPECT_GE(model, 0);
    stops = twoStops(s.graph);
    EXPECT_EQ(stops.size(), 2u);
    // Replaces the stops of the server with the two chosen here, so that index k in the tests and
    // in the server means the same stop.
    s.bus.stops = city::newStopIndex(stops, &s.graph);
    for (int i = 0; i < players; ++i) drivers.push_back(fx.open());
    fx.tick();
    for (int i = 0; i < players; ++i) {
      auto h = servertest::hello("driver" + std::to_string(i));
      h.set_map_id(s.world.ID);
      h.set_vehicle("bus");
      fx.sendHello(drivers[static_cast<std::size_t>(i)], h);
    }
    // A player is welcomed only after queued work is done: the first tick takes in the hello, pump
    // runs the work and the second tick takes in its completion.
    fx.tick();
    fx.pump();
    fx.tick();
    kiv::city::CityReliable duty;
    duty.mutable_taxi()->set_on_duty(true);
    for (client& c : drivers) {
      EXPECT_TRUE(c.ss->welcomed);
      fx.sendReliable(c, duty);
    }
    fx.tick();
    // On duty means that taxiCar holds the id of the player's own car. Listening here uses up the
    // messages of the joining, so that a test's first heard() returns only what the test itself
    // caused.
    for (client& c : drivers) {
      EXPECT_EQ(c.ss->bus.taxiCar, c.ss->avatar);
      c.listen(fx.now());
    }
  }
  city::Server& srv() { return *fx.srv; }
  city::session& me(std::size_t i = 0) { return *drivers[i].ss; }

  // The bus of driver i standing at stop k.
  city::carView busAt(std::size_t k, std::size_t i = 0) {
    // The view carries the avatar's id, so the bus step takes it for the driver's own car. The
    // heading is the stop's direction; more than 60 degrees off, the stop would not be found.
    city::carView v;
    v.ID = me(i).avatar;
    v.Model = model;
    v.State.X = stops[k].BX;
    v.State.Y = stops[k].BY;
    v.State.H = std::atan2(stops[k].DY, stops[k].DX);
    return v;
  }
  // A registered pedestrian waiting at stop k, d blocks from its waiting point.
  traffic::Walker waiter(std::size_t k, double d = 1) {
    // The pedestrian is entered in walkers, ids and stopWait, as the server would have done; the
    // tests later read from stopWait and walkers who has boarded or gone. The default d of 1 is
    // well within the BoardRadius of 6.
    traffic::Walker p;
    p.ID = ++nextWalker;
    p.X = stops[k].X + d;
    p.Y = stops[k].Y;
    p.Wait = 10;
    srv().walkers[p.ID] = 0;
    srv().ids.insert(p.ID);
    srv().bus.stopWait[p.ID] = static_cast<std::int64_t>(k);
    return p;
  }
  // Bus steps on w until driver i's bus has been served at stop k (at most 10 ticks).
  bool serve(const city::world& w, std::size_t k, std::size_t i = 0) {
    // Only the bus step and the tick number move on, not the whole server, so w stays the world
    // that the step sees. busAt holds the stop's index plus one, which leaves 0 to mean no stop.
    // The halt takes three ticks, so ten are enough.
    for (int t = 0; t < 10; ++t) {
      srv().busTick(w);
      ++srv().tick;
      if (me(i).bus.busAt == static_cast<std::int64_t>(k) + 1) return true;
    }
    return false;
  }
  // The money jobs and their completions.
  void settle() {
    while (auto ev = srv().events.tryPop()) srv().handle(fx.now(), *ev);
    // Events taken in before this may have queued more bank jobs. Pump runs the jobs and their
    // completions come back as events, so the event queue has to be emptied once more afterwards.
    fx.pump();
    while (auto ev = srv().events.tryPop()) srv().handle(fx.now(), *ev);
  }
  // Returns only what has arrived since the last call, so two calls in a row split the messages by
  // time.
  servertest::heard heard(std::size_t i = 0) { return drivers[i].listen(fx.now()); }
  // Reads the ledger, not the copy in the session, so it shows what was really booked.
  std::int64_t cash(std::size_t i = 0) { return *srv().bank->Balance(ledger::Context(), ledger::Cash(me(i).player)); }
  // Riders who got on d blocks from stop k's waiting point.
  void ride(std::size_t k, int n, double d, std::size_t i = 0) {
    // A rider is kept as the point where they got on, and the length of the ride follows from it.
    // With d below the MinRide of 5 they stay aboard at stop k.
    for (int j = 0; j < n; ++j) me(i).bus.riders.emplace_back(stops[k].X - d, stops[k].Y);
  }
  // Counts the commands that add a pedestrian and still lie in the zones' inboxes. Bus steps alone
  // do not empty these, so the difference of two counts is what was added in between.
  std::size_t newWalkers() const {
    std::size_t n = 0;
    for (const city::Zone& z : fx.srv->zones)
      for (const city::command& c : z.inbox) n += c.addWalker != nullptr;
    return n;
  }
};

TEST(ServeStop, AlightingBoardingFaresAndTheNotice) {
  struct row {
    const char* name;
    int riders = 0;
    double rode = 10;
    int waiting = 0;
    std::int64_t seats = 20;
    // 0 sets no cap. -1 is a mark of this table only: the cap becomes 10 and is used up before the
    // stop.
    std::int64_t perHour = 0;
    double farePerBlock = 0.5;
    std::string notice;
    std::int64_t paid = 0;
    std::size_t aboard = 0;
    std::size_t boarded = 0;
  };
  // Each rider of 10 blocks owes 7, so three owe 21, and a cap of 15 cuts the sum to 15. Rides of
  // 4 blocks and of 1 are under the MinRide of 5, so those riders stay; in the full bus they hold
  // both seats and nobody can board. An infinite fare must book nothing, yet its rider still gets
  // off.
  const row rows[] = {
      {.name = "three riders of 10 blocks pay one entry of 21",
       .riders = 3,
       .notice = "Stop: 3 got off, fares $21 · aboard 0/20",
       .paid = 21},
      {.name = "the hourly cap lowers the fare",
       .riders = 3,
       .perHour = 15,
       .notice = "Stop: 3 got off, fares $15 · aboard 0/20",
       .paid = 15},
      {.name = "the cap reached: they still leave",
       .riders = 3,
       .perHour = -1,  // filled before the stop
       .notice = "Stop: 3 got off, enough for this hour — no fares · aboard 0/20"},
      {.name = "a short ride never ends here", .riders = 2, .rode = 4, .notice = "Stop: nobody", .aboard = 2},
      {.name = "waiting passengers get on",
       .waiting = 2,
       .notice = "Stop, 2 got on · aboard 2/20",
       .aboard = 2,
       .boarded = 2},
      {.name = "off and on at once",
       .riders = 1,
       .waiting = 1,
       .notice = "Stop: 1 got off, fares $7, 1 got on · aboard 1/20",
       .paid = 7,
       .aboard = 1,
       .boarded = 1},
      {.name = "a full bus leaves them waiting",
       .riders = 2,
       .rode = 1,
       .waiting = 2,
       .seats = 2,
       .notice = "Stop: nobody",
       .aboard = 2},
      {.name = "a fare that is no number is no fare",
       .riders = 1,
       .farePerBlock = INFINITY,
       .notice = "Stop: 1 got off, enough for this hour — no fares · aboard 0/20"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    busScene s;
    s.srv().jobs.Bus->FarePerBlock = r.farePerBlock;
    s.srv().vehicles.Models[static_cast<std::size_t>(s.model)].Seats = r.seats;
    s.srv().eco.WorkPerHour = r.perHour < 0 ? 10 : r.perHour;
    if (r.perHour < 0) {
      // Takes the whole cap of 10 as earlier earnings, so nothing is left for the fares of this
      // stop.
      ASSERT_EQ(s.srv().workPay(s.me().player, "job", 10), 10);
    }
    s.ride(1, r.riders, r.rode);
    city::world w;
    w.cars.push_back(s.busAt(1));
    for (int i = 0; i < r.waiting; ++i) w.people.push_back(s.waiter(1));
    const std::int64_t before = s.cash();
    ASSERT_TRUE(s.serve(w, 1));
    // Riders get off in the bus step itself, before the bank has answered. Only the notice of a
    // paid stop waits, since it names the amount booked.
    EXPECT_EQ(s.me().bus.riders.size(), r.aboard) << "riders leave at once";
    const auto at = s.heard();
    const auto panels = panelsOf(at);
    ASSERT_FALSE(panels.empty());
    EXPECT_EQ(panels.back().passengers(), r.aboard);
    EXPECT_EQ(panels.back().seats(), static_cast<std::uint32_t>(r.seats));
    std::vector<std::string> told = noticesOf(at);
    EXPECT_EQ(told.empty(), r.paid > 0) << "a paid stop's notice waits for the bank";
    s.settle();
    // What was told before and after the bank's answer is joined, so a notice that came twice
    // would fail the comparison.
    for (const std::string& n : noticesOf(s.heard())) told.push_back(n);
    EXPECT_EQ(told, std::vector<std::string>{r.notice});
    EXPECT_EQ(s.cash() - before, r.paid);
    // A boarded pedestrian left the world and its registration.
    EXPECT_EQ(s.srv().bus.stopWait.size(), static_cast<std::size_t>(r.waiting) - r.boarded);
  }
}

TEST(ServeStop, AServedStopWaitsUntilTheBusHasLeftIt) {
  busScene s;
  city::world w;
  w.cars.push_back(s.busAt(0));
  ASSERT_TRUE(s.serve(w, 0));
  s.settle();
  EXPECT_EQ(noticesOf(s.heard()), std::vector<std::string>{"Stop: nobody"});
  // 30 ticks are ten times the halt of three ticks, enough for a second service if the mark in
  // busAt did not prevent it.
  for (int t = 0; t < 30; ++t) s.srv().busTick(w), ++s.srv().tick;
  EXPECT_TRUE(noticesOf(s.heard()).empty()) << "standing on is no second service";
  // Moving on a little (within twice the stop radius) still counts as the same stop.
  city::world moved = w;
  // 6 blocks is beyond the StopRadius of 5 but within the 10 that count as leaving, so busAt stays
  // at 1, which is stop 0 plus one.
  moved.cars[0].State.X += 6;
  s.srv().busTick(moved);
  EXPECT_EQ(s.me().bus.busAt, 1);
  city::world away;
  away.cars.push_back(s.busAt(1));
  // One step at the other stop clears the mark of stop 0. It does not yet set that of stop 1, as
  // the halt there takes three ticks.
  s.srv().busTick(away);
  EXPECT_EQ(s.me().bus.busAt, 0);
  ASSERT_TRUE(s.serve(w, 0)) << "back again after leaving";
}

TEST(ServeStop, ARefusedFareTakesTheEarningBack) {
  // Refuses the fares with a definite error and books nothing. This differs from a lost answer,
  // after which the entry may have been applied and has to be tried again.
  struct refusing : city::LocalBank {
    base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
      if (e.Reason == "bus fares") return base::fail(ledger::ErrInvalid);
      return city::LocalBank::Apply(ctx, e);
    }
  };
  busScene s(1, std::make_shared<refusing>());
  s.srv().eco.WorkPerHour = 100;
  s.ride(1, 3, 10);
  city::world w;
  w.cars.push_back(s.busAt(1));
  const std::int64_t before = s.cash();
  ASSERT_TRUE(s.serve(w, 1));
  // The 21 counts against the cap as soon as the stop is served, before the bank has answered: 100
  // - 21 = 79. The refusal must give it back, or the driver would lose earnings never paid.
  EXPECT_EQ(s.srv().workLeft(s.me().player), 79);
  s.settle();
  EXPECT_EQ(noticesOf(s.heard()), std::vector<std::string>{"That didn't work, try again"});
  EXPECT_EQ(s.srv().workLeft(s.me().player), 100);
  EXPECT_EQ(s.cash(), before);
  EXPECT_TRUE(s.me().bus.riders.empty()) << "the riders are gone either way";
}

TEST(BusTick, TheServiceEndsOffTheBusWhenWantedOrOutOfTheDutyCar) {
  struct row {
    const char* name;
    std::int64_t wanted;
    bool otherCar;  // the duty car is not the avatar any more
    bool noBus;     // the duty car is missing from the view
    std::string notice;
    bool onDuty;
  };
  const row rows[] = {
      {"wanted: they run", 1, false, false, "The passengers ran: police", true},
      {"the bus gone from the view", 0, false, true, "The passengers got out without paying", true},
      {"left the duty car: the duty ends too", 0, true, false, "The passengers got out without paying", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    busScene s;
    s.ride(1, 2, 10);
    s.me().wanted.level = r.wanted;
    // An id that is not the avatar's makes it look as if the driver had changed cars. The bus
    // itself still stands at the stop in the view.
    if (r.otherCar) s.me().bus.taxiCar = s.me().avatar + 12345;
    city::world w;
    if (!r.noBus) w.cars.push_back(s.busAt(1));
    // Ten ticks are more than the three of a halt, so a service that wrongly went on would show in
    // busAt and in a second notice.
    for (int t = 0; t < 10; ++t) s.srv().busTick(w), ++s.srv().tick;
    EXPECT_TRUE(s.me().bus.riders.empty());
    EXPECT_EQ(s.me().bus.busAt, 0) << "no service";
    const auto h = s.heard();
    EXPECT_EQ(noticesOf(h), std::vector<std::string>{r.notice});
    ASSERT_FALSE(panelsOf(h).empty());
    EXPECT_EQ(panelsOf(h).back().on_duty(), r.onDuty);
    // The duty can outlive the riders: when they run from the police or the bus is missing from
    // the view, taxiCar stays set, and only leaving the duty car clears it.
    EXPECT_EQ(s.me().bus.taxiCar != 0, r.onDuty);
  }
}

TEST(SetTaxi, OnlyInABusAndEachChangeOnce) {
  busScene s;
  kiv::city::CityReliable m;
  m.mutable_taxi()->set_on_duty(true);
  s.fx.sendReliable(s.drivers[0], m);
  s.fx.tick();
  auto h = s.heard();
  EXPECT_TRUE(noticesOf(h).empty()) << "a request equal to the state changes nothing";
  // The repeated request is still answered with one panel, so a client that is out of step learns
  // the current state.
  ASSERT_EQ(panelsOf(h).size(), 1u);
  EXPECT_EQ(panelsOf(h)[0].seats(), 20u);
  m.mutable_taxi()->set_on_duty(false);
  s.fx.sendReliable(s.drivers[0], m);
  s.fx.tick();
  EXPECT_EQ(noticesOf(s.heard()), std::vector<std::string>{"Off duty"});
  EXPECT_EQ(s.me().bus.taxiCar, 0u);
  // In a car of another model.
  s.srv().jobs.Bus->Model = "sedan";
  // The player's car is unchanged; it is the rules that now name another model, so the same car no
  // longer counts as a bus.
  m.mutable_taxi()->set_on_duty(true);
  s.fx.sendReliable(s.drivers[0], m);
  s.fx.tick();
  EXPECT_EQ(noticesOf(s.heard()), std::vector<std::string>{"You can go on duty only in a taxi or a bus"});
  EXPECT_EQ(s.me().bus.taxiCar, 0u);
}

TEST(SeatsLeft, SeatsLessTheDriversRiders) {
  busScene s;
  s.ride(0, 3, 10);
  city::carView mine = s.busAt(0), other = s.busAt(0), unknown = s.busAt(0);
  // No driver's session belongs to this id, so no riders are taken off and all 20 seats are free.
  // The bus of the driver has 20 - 3 = 17 left, and a model outside the table has none.
  other.ID = 424242;
  unknown.ID = 434343;
  unknown.Model = 999;
  EXPECT_EQ(s.srv().seatsLeft(mine), 17);
  EXPECT_EQ(s.srv().seatsLeft(other), 20);
  EXPECT_EQ(s.srv().seatsLeft(unknown), 0);
}

TEST(NpcBuses, HaltOnceThenExchangePedestrians) {
  struct row {
    const char* name;
    std::int64_t alightMax;
    std::int64_t seats;
    int waiting;
    bool leaves;  // the bus is gone from the stop when the halt ends
    std::size_t boarded;
  };
  // Boarding is bounded by the seats as well as by those waiting: with 2 seats, 2 of 3 get on. A
  // negative NPCAlightMax has to be raised to 0 before it bounds a draw, and the largest 64-bit
  // value leaves the walker limit as the only bound.
  const row rows[] = {
      {"everyone waiting gets on", 0, 20, 3, false, 3},
      {"seats run out", 0, 2, 3, false, 2},
      {"a negative most alighting counts as none", -5, 20, 1, false, 1},
      {"a bus that drove off takes nobody", 2, 20, 2, true, 0},
      {"the largest most alighting stops at the walker limit", std::numeric_limits<std::int64_t>::max(), 20, 0, false,
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    busScene s(0);
    s.srv().jobs.Bus->NPCAlightMax = r.alightMax;
    s.srv().vehicles.Models[static_cast<std::size_t>(s.model)].Seats = r.seats;
    const std::uint32_t id = s.srv().newID();
    // The bus step looks for NPC buses in the npc set and sends the order to halt to the zone in
    // entZone, here zone 0, whose inbox is read below.
    s.srv().npcs.npc.insert(id);
    s.srv().entZone[id] = 0;
    city::carView bus;
    bus.ID = id;
    bus.Model = s.model;
    bus.State.X = s.stops[0].BX;
    bus.State.Y = s.stops[0].BY;
    bus.State.H = std::atan2(s.stops[0].DY, s.stops[0].DX);
    city::world w;
    w.cars.push_back(bus);
    for (int i = 0; i < r.waiting; ++i) w.people.push_back(s.waiter(0));
    s.srv().busTick(w);
    ASSERT_EQ(s.srv().bus.busStops.size(), 1u);
    // As with busAt, the mark is the stop's index plus one, so 1 means stop 0. It keeps a bus that
    // is still standing there from being halted again.
    EXPECT_EQ(s.srv().bus.busSeen.at(id), 1);
    std::size_t yields = 0;
    // The zone must get exactly one order for this bus, lasting the NPCStopTime of 1.
    for (const city::command& c : s.srv().zones[0].inbox) yields += c.yield == id && c.yieldFor == 1;
    EXPECT_EQ(yields, 1u);
    const std::uint32_t end = s.srv().bus.busStops[0].tick;
    // An NPCStopTime of 1 is 30 ticks, in line with the StopTime of 0.1 being three.
    EXPECT_EQ(end - s.srv().tick, 30u);
    while (s.srv().tick != end) {
      // The bus moves 30 blocks off in the last step before the halt ends, so the halt still comes
      // due but finds no bus at the stop.
      if (s.srv().tick == end - 1 && r.leaves) w.cars[0].State.X += 30;
      s.srv().busTick(w);
      ++s.srv().tick;
    }
    ASSERT_EQ(s.srv().bus.busStops.size(), 1u) << "halted once";
    // Taken just before the step that ends the halt, so that only those who get off in that step
    // are counted.
    const std::size_t before = s.newWalkers();
    s.srv().busTick(w);
    EXPECT_TRUE(s.srv().bus.busStops.empty());
    EXPECT_EQ(s.srv().bus.stopWait.size(), static_cast<std::size_t>(r.waiting) - r.boarded);
    const std::size_t alighted = s.newWalkers() - before;
    // With no useful bound on the draw, pedestrians get off until the walkers number exactly
    // People.Max. In the other rows the number is drawn, so only its upper bound can be checked.
    if (r.alightMax == std::numeric_limits<std::int64_t>::max())
      EXPECT_EQ(s.srv().walkers.size(), static_cast<std::size_t>(s.srv().cfg.People.Max));
    else
      EXPECT_LE(alighted, static_cast<std::size_t>(std::max<std::int64_t>(0, r.alightMax)));
    // The car leaves the NPC table: its mark goes.
    s.srv().npcs.npc.erase(id);
    s.srv().busTick(w);
    EXPECT_FALSE(s.srv().bus.busSeen.contains(id));
  }
}

TEST(FillStops, CentreAndEdgeCountsAndTheWalkerLimit) {
  struct row {
    const char* name;
    double centerRadius;
    std::int64_t limitRoom;  // walkers the limit leaves room for; -1: plenty
    std::size_t want;
  };
  // A radius of 1e12 puts the stop in the centre, where WaitCenter asks for 4; a radius of 1
  // leaves it at the edge, where WaitEdge asks for 1. Room for 2 more walkers cuts the 4 to 2.
  const row rows[] = {
      {"at the centre", 1e12, -1, 4},
      {"at the edge", 1, -1, 1},
      {"the walker limit ends it quietly", 1e12, 2, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    busScene s;
    s.srv().jobs.Bus->CenterRadius = r.centerRadius;
    if (r.limitRoom >= 0) s.srv().cfg.People.Max = static_cast<std::int64_t>(s.srv().walkers.size()) + r.limitRoom;
    city::world w;
    city::carView far = s.busAt(0);
    far.State.X += 60;  // between spawn_min and spawn_max of the stop
    w.cars.push_back(far);
    s.srv().fillStops(w);
    s.srv().fillStops(w);
    std::size_t at0 = 0;
    for (const auto& [id, k] : s.srv().bus.stopWait) at0 += k == 0;
    EXPECT_EQ(at0, r.want) << "a second round does not overfill";
    // Each waiting pedestrian needs both the entry in stopWait and one command that adds it to a
    // zone.
    EXPECT_EQ(s.newWalkers(), s.srv().bus.stopWait.size());
    for (const city::Zone& z : s.srv().zones)
      for (const city::command& c : z.inbox) {
        if (!c.addWalker) continue;
        // The wait is drawn between half of WaitTime and the whole of it: 30 to 60 for the 60 set
        // in busRules.
        EXPECT_GE(c.addWalker->Wait, 30);
        EXPECT_LE(c.addWalker->Wait, 60);
      }
  }
  // Too near the player: nothing.
  busScene s;
  city::world w;
  w.cars.push_back(s.busAt(0));
  s.srv().fillStops(w);
  // Only stop 0 is checked: the other stop is some way from the bus and may well be filled.
  for (const auto& [id, k] : s.srv().bus.stopWait) EXPECT_NE(k, 0);
}

// Fares of several drivers while the money queue is full in bursts and the bank applies some
// entries and then loses the answer: each fare key is booked once, and the fares each driver
// was told are exactly its entries.
TEST(BusFares, EveryFareOnceWhatEachDriverWasTold) {
  struct flakyBank : city::LocalBank {
    int calls = 0;
    std::map<std::string, int> applied;
    std::map<std::string, std::int64_t> paid;  // account -> bus fares
    base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
      if (e.Reason != "bus fares") return city::LocalBank::Apply(ctx, e);
      // Asked before the entry is applied, since a retry with the same key succeeds too and must
      // not be counted or summed a second time.
      const bool had = *Store->Has(ctx, e.Key);
      auto r = city::LocalBank::Apply(ctx, e);
      if (r && !had) {
        ++applied[e.Key];
        for (const auto& p : e.Postings) paid[p.Account] += p.Amount;
      }
      // The entry is already booked when this error goes out, so the caller cannot tell whether it
      // was paid and has to send the same key again. Retries count as calls too, so a retry can
      // lose its answer as well.
      if (++calls % 3 == 0) return base::fail("read meta answer: connection reset");
      return r;
    }
  };
  auto bank = std::make_shared<flakyBank>();
  busScene s(3, bank);
  // Takes the amount out of the notice's text, so a change to its wording would leave told at 0
  // and fail the checks at the end.
  const std::regex fares("fares \\$(\\d+)");
  std::vector<std::int64_t> told(3, 0);
  int served = 0;
  auto listen = [&] {
    for (std::size_t i = 0; i < 3; ++i)
      for (const std::string& n : noticesOf(s.heard(i))) {
        std::smatch m;
        if (std::regex_search(n, m, fares)) told[i] += std::stoll(m[1]);
      }
  };
  for (int round = 0; round < 24; ++round) {
    // The stops alternate because a bus is not served again at a stop it has not left.
    const std::size_t k = static_cast<std::size_t>(round % 2);
    city::world w;
    for (std::size_t i = 0; i < 3; ++i) {
      // Drivers carry 1, 2 and 3 riders, and the rides grow by a block each round. In round 0 they
      // are owed 7, 14 and 21, so fares booked to the wrong driver would show.
      s.ride(k, 1 + static_cast<int>(i), 10 + round, i);
      w.cars.push_back(s.busAt(k, i));
    }
    const bool burst = round % 4 == 1;
    // Filling the queue until an offer is refused means that the fares of this round find no room
    // and must wait for a retry.
    if (burst)
      while (s.srv().work->offer([](const ledger::Context&) -> city::Completion { return {}; })) {
      }
    for (int t = 0; t < 10; ++t) {
      s.srv().busTick(w);
      ++s.srv().tick;
      // Retries come due by the clock, not by the tick number, so the clock has to move along with
      // the steps.
      s.fx.clock.advance(std::chrono::milliseconds(34));
      s.srv().once->retry(s.fx.now());
    }
    served += 3;
    // After a burst the queue is left full, so its jobs run only when the next round settles.
    if (!burst) s.settle();
    listen();
  }
  // Lets the fares still open come due a second at a time. The limit of 200 rounds makes a fare
  // that never settles fail the check on pending() instead of hanging the test.
  for (int t = 0; t < 200 && s.srv().once->pending() > 0; ++t) {
    s.fx.clock.advance(std::chrono::seconds(1));
    s.srv().once->retry(s.fx.now());
    s.settle();
  }
  listen();
  EXPECT_EQ(s.srv().once->pending(), 0u);
  // 24 rounds with 3 drivers make 72 keys. Fewer would mean a fare was lost, more that a retry
  // took a new key.
  EXPECT_EQ(static_cast<int>(bank->applied.size()), served) << "one entry per fare key";
  for (const auto& [key, n] : bank->applied) EXPECT_EQ(n, 1) << key;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GT(told[i], 0);
    // Three records must agree: the postings seen by the bank, the amounts in the notices, and the
    // balance less the 500 each driver started with.
    EXPECT_EQ(bank->paid[ledger::Cash(s.me(i).player)], told[i]) << i;
    EXPECT_EQ(s.cash(i) - 500, told[i]) << i;
  }
  // Each fare is paid out of sys:jobs, so its sum is the drivers' total with the sign turned.
  EXPECT_EQ(bank->paid["sys:jobs"], -(told[0] + told[1] + told[2]));
}

TEST(MetroPeople, StationsSwallowTheEligibleAndReleaseOne) {
  struct row {
    const char* name;
    bool playerNear;
    bool walkersFull;
    std::size_t comeUp;
    std::vector<std::uint32_t> gone;  // offsets of the pedestrians that went down
  };
  const row rows[] = {
      {"a pass near a player", true, false, 1, {0}},
      {"the walker limit keeps them down", true, true, 0, {0}},
      {"no player near: no pass", false, false, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    busScene s;
    city::Server& srv = s.srv();
    const city::Stop st = s.stops[0];
    // Shares of 1 and a pass at every chance take the draws out of the test: whoever may go down
    // does, and one comes up if there is room.
    srv.metroRules = city::MetroRules{.Fare = 0,
                                      .TimeMin = 1,
                                      .TimeMax = 2,
                                      .Reach = 3,
                                      .NpcEvery = 1,
                                      .NpcNear = 60,
                                      .EnterShare = 1,
                                      .ExitShare = 1};
    srv.places.Metro = {{st.X, st.Y, "M"}};
    srv.stations = city::newStationEdges(srv.places.Metro, &srv.graph);
    // The station needs an edge of the graph; with -1 there would be no sidewalk to bring anyone
    // up on.
    ASSERT_GE(srv.stations.edge[0], 0);
    city::world w;
    city::carView me = s.busAt(0);
    // 200 blocks is well beyond the NpcNear of 60, so the station has no player near it.
    if (!r.playerNear) me.State.X += 200;
    w.cars.push_back(me);
    // 0 eligible; 1 in a gang, 2 an officer, 3 hailing, 4 waiting for a bus, 5 upstairs, 6 too far.
    std::vector<traffic::Walker> crowd(7);
    // All seven start at the same point half a block from the station, and all but the first then
    // get one trait that must keep them up. A failure thus names the rule that broke by its
    // offset.
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      traffic::Walker& p = crowd[i];
      p.ID = 800000 + static_cast<std::uint32_t>(i);
      p.X = st.X + 0.5;
      p.Y = st.Y;
      srv.walkers[p.ID] = 0;
      srv.ids.insert(p.ID);
    }
    crowd[1].Gang = "g";
    crowd[2].Officer = true;
    crowd[3].Hail = 5;
    srv.bus.stopWait[crowd[4].ID] = 0;
    crowd[5].Level = 1;
    // 0.5 + 4 = 4.5 blocks from the station, beyond the Reach of 3.
    crowd[6].X += 4;
    w.people = crowd;
    // Full even after the one that goes down.
    if (r.walkersFull) srv.cfg.People.Max = static_cast<std::int64_t>(srv.walkers.size()) - 1;
    srv.metroPeople(w);
    std::vector<std::uint32_t> gone;
    // Going down is seen from the registration: the view in w is the test's own, so the server's
    // walkers table is what tells.
    for (const traffic::Walker& p : crowd)
      if (!srv.walkers.contains(p.ID)) gone.push_back(p.ID - 800000);
    EXPECT_EQ(gone, r.gone);
    EXPECT_EQ(s.newWalkers(), r.comeUp);
    for (const city::Zone& z : srv.zones)
      for (const city::command& c : z.inbox)
        if (c.addWalker) {
          // Those who come up walk on at once, unlike the pedestrians set down to wait at a bus
          // stop, who get a wait of 30 to 60.
          EXPECT_EQ(c.addWalker->Wait, 0);
        }
  }
}

}  // namespace
