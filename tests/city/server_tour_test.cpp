// The first-visit tour in process: its rules file, the start at the welcome, the bookings and
// their keys, leaving and coming back, cancelling, time up and a tour balance that cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "city/tour.h"
#include "ledger/entry.h"
#include "server_fixture.h"
#include "temp_file.h"

namespace {

using servertest::client;
using servertest::fixture;

// These rules go straight into the server without LoadTour and its checks. One and a half minutes
// make a tour of 90 seconds, and saveEvery counts seconds too.
city::Tour rules(double minutes, double saveEvery = 10) {
  return city::Tour{.Minutes = minutes, .SaveEvery = saveEvery, .CarModel = "hatch", .CarNear = 20};
}

// A bank whose tour balances cannot be read.
class blindBank : public city::LocalBank {
 public:
  // Only accounts that start with "tour:" fail; the rest reach LocalBank, so a join gets through
  // its other balance reads and fails at the tour alone.
  base::Result<std::int64_t> Balance(const ledger::Context& ctx, std::string_view account) override {
    if (account.starts_with("tour:")) return base::fail("store offline");
    return LocalBank::Balance(ctx, account);
  }
};

// A server with the given tour rules and a tutorial of one step. Both are set before anyone joins,
// because the welcome decides between the tour and the tutorial.
struct tourScene {
  fixture fx;
  explicit tourScene(city::Tour t, std::shared_ptr<city::LocalBank> bank = nullptr)
      : fx({}, {}, servertest::roadMap(), {}, std::move(bank)) {
    fx.srv->tours.tour = t;
    fx.srv->tutorial.Steps = {city::TutorialStep{.Kind = "punch", .Text = "Punch someone."}};
  }
  // The welcome runs in the last tick, after the pump. On return the tour has started or been
  // passed over, and its messages wait in the client until the test calls listen.
  client join(const std::string& name, bool onFoot = true, bool tutorial = false, bool campaign = false) {
    client c = fx.open();
    fx.tick();
    auto h = servertest::hello(name);
    h.set_on_foot(onFoot);
    h.set_tutorial(tutorial);
    h.set_campaign(campaign);
    fx.sendHello(c, h);
    fx.tick();
    fx.pump();
    fx.tick();
    return c;
  }
  // Runs n + 1 ticks: the extra one takes up what the last pump delivered. So ticks(300) covers
  // ten seconds at 30 ticks a second with one tick to spare.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      fx.tick();
      fx.pump();
    }
    fx.tick();
  }
  // Keeps the order of arrival, so back() is the latest state of the tour.
  static std::vector<kiv::city::CityTour> tours(const servertest::heard& h) {
    std::vector<kiv::city::CityTour> out;
    for (const auto& m : h.reliable)
      if (m.has_tour()) out.push_back(m.tour());
    return out;
  }
  // The result is dereferenced unchecked, so this needs a bank that can read tour balances; do not
  // call it with a blindBank.
  std::int64_t toured(const client& c) { return *fx.srv->bank->Balance(ledger::Context(), ledger::Tour(c.ss->player)); }
  // The key ends in the running total after the booking, not in the amount booked: two bookings of
  // 10 seconds have keys ending in 10 and 20.
  bool booked(const client& c, std::int64_t total) {
    return *fx.srv->bank->Done(ledger::Context(), "tour:" + c.ss->player + ":" + std::to_string(total));
  }
  // Hands the avatar to jobsTick directly, in place of a key press from the client. It
  // dereferences the last view, so a tick must have run before; join sees to that. The pump and
  // the tick then let the booking finish.
  void cancel(const client& c) {
    fx.srv->jobsTick(*fx.srv->last, {c.ss->avatar});
    fx.pump();
    fx.tick();
  }
  // The zones' own records, which hold the tour's flags.
  const city::Person* body(const client& c) {
    // The pointer goes into a zone's own map, so fetch it again after a tick instead of keeping
    // it. It is null when no zone holds the avatar as a person.
    for (const auto& z : fx.srv->zones)
      if (auto p = z.persons.find(c.ss->avatar); p != z.persons.end()) return &p->second;
    return nullptr;
  }
  const city::Car* car(std::uint32_t id) {
    for (const auto& z : fx.srv->zones)
      if (auto c = z.cars.find(id); c != z.cars.end()) return &c->second;
    return nullptr;
  }
};

TEST(Tour, RulesFileAndLength) {
  struct tc {
    const char* name;
    std::string text;
    std::string err;  // empty: loads
    std::int64_t seconds = 0;
  };
  // Lengths are whole seconds, rounded up: 1.5 minutes are 90, and 0.01 minutes are 0.6 seconds,
  // which become 1. A huge value stops at the cap. A missing number is refused just like a
  // negative one.
  const tc cases[] = {
      {"a minute and a half", R"({"minutes":1.5,"save_every":10,"car_model":"hatch","car_near":20})", "", 90},
      {"a second rounded up", R"({"minutes":0.01,"save_every":10,"car_near":20})", "", 1},
      {"beyond the cap", R"({"minutes":1e300,"save_every":10,"car_near":20})", "", city::tourSecondsMax},
      {"no minutes", R"({"save_every":10,"car_near":20})", "tour: minutes, save_every and car_near must be positive"},
      {"negative save_every", R"({"minutes":1,"save_every":-1,"car_near":20})",
       "tour: minutes, save_every and car_near must be positive"},
      {"no car_near", R"({"minutes":1,"save_every":1})", "tour: minutes, save_every and car_near must be positive"},
      {"not JSON", "{", "parse tour: "},
      {"a text for a number", R"({"minutes":"1"})", "parse tour: "},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = city::LoadTour(citytest::writeTemp("tour.json", c.text));
    // Only the start of the message is compared, since a parse error goes on with details after
    // the prefix.
    if (!c.err.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_TRUE(t.error().text().starts_with(c.err)) << t.error().text();
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().text();
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->seconds(), c.seconds);
  }
  // A missing file is no error: the load succeeds with an empty optional, unlike a file that
  // exists and cannot be read.
  auto none = city::LoadTour(citytest::writeTemp("x", "") + ".absent");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A directory in the file's place cannot be read.
  const std::string dir = citytest::writeTemp("y", "") + ".dir";
  std::filesystem::create_directories(dir);
  auto bad = city::LoadTour(dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("read tour: ")) << bad.error().text();
}

TEST(Tour, StartsForAFreshPlayerOnFootOnly) {
  tourScene s(rules(1.5));
  client ann = s.join("ann");
  const auto h = ann.listen(s.fx.now());
  const auto t = tourScene::tours(h);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].active());
  EXPECT_EQ(t[0].seconds_left(), 90u);
  const std::uint32_t car = ann.ss->tour.tourCar;
  EXPECT_NE(car, 0u);
  EXPECT_EQ(t[0].car_id(), car);
  EXPECT_EQ(servertest::notices(h),
            std::vector<std::string>{"Tour: walk around the city — nobody will touch you. Backspace — \"got it, "
                                     "let's go\""});
  EXPECT_FALSE(ann.ss->jobs.job) << "the tutorial waits for the tour's end";
  const auto* me = s.body(ann);
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(me->Tour);
  ASSERT_NE(s.car(car), nullptr);
  EXPECT_TRUE(s.car(car)->Training);
  // An id that is not the training car's stands for any other car: the tourist may use only their
  // own.
  EXPECT_TRUE(s.fx.srv->tourForbids(*ann.ss, car + 1000));
  EXPECT_FALSE(s.fx.srv->tourForbids(*ann.ss, car));

  auto story = city::LoadCampaign(servertest::data("campaign.json"));
  ASSERT_TRUE(story.has_value()) << story.error().text();
  s.fx.srv->campaignRules = *story;
  struct tc {
    const char* name;
    bool onFoot, tutorial, campaign;
  };
  for (const tc& c : {tc{"in a car", false, false, false}, tc{"asking for the tutorial", true, true, false},
                      tc{"in campaign play", true, false, true}}) {
    SCOPED_TRACE(c.name);
    // The names come out as bobc, bobft and bobfs. Each is a new player with nothing toured, so a
    // missing tour is due to the flags and not to a used-up balance.
    client bob = s.join(std::string("bob") + (c.onFoot ? "f" : "c") + (c.tutorial ? "t" : "") + (c.campaign ? "s" : ""),
                        c.onFoot, c.tutorial, c.campaign);
    EXPECT_TRUE(tourScene::tours(bob.listen(s.fx.now())).empty());
    EXPECT_FALSE(s.fx.srv->onTour(*bob.ss));
  }
}

TEST(Tour, BookingsOfWholeSecondsWithRunningTotalKeys) {
  tourScene s(rules(1.5, 10));  // 30 ticks a second
  client ann = s.join("ann");
  // Takes the start message out of the way, so the counts below see bookings only.
  ann.listen(s.fx.now());
  s.ticks(300);
  auto t = tourScene::tours(ann.listen(s.fx.now()));
  ASSERT_EQ(t.size(), 1u) << "one booking about every 300 ticks";
  EXPECT_EQ(t[0].seconds_left(), 80u);
  EXPECT_EQ(s.toured(ann), 10);
  EXPECT_TRUE(s.booked(ann, 10));
  EXPECT_LT(ann.ss->tour.tourUnsaved, 1.0) << "the fraction above the whole seconds stays";
  s.ticks(300);
  EXPECT_EQ(tourScene::tours(ann.listen(s.fx.now())).size(), 1u);
  EXPECT_TRUE(s.booked(ann, 20));
  EXPECT_EQ(s.toured(ann), 20);
  // Each booking moves seconds from the system account to the player's, so the two balances mirror
  // each other: 20 and -20.
  EXPECT_EQ(*s.fx.srv->bank->Balance(ledger::Context(), std::string(ledger::TourSys)), -20);
}

TEST(Tour, SaveEveryBelowASecondWaitsForAWholeSecond) {
  // A quarter of a second is due every 7 or 8 ticks, but bookings are in whole seconds, so two
  // seconds give two bookings of 1.
  tourScene s(rules(1.5, 0.25));
  client ann = s.join("ann");
  ann.listen(s.fx.now());
  s.ticks(60);
  const auto t = tourScene::tours(ann.listen(s.fx.now()));
  EXPECT_EQ(t.size(), 2u) << "one message a second, not one a tick";
  EXPECT_EQ(s.toured(ann), 2);
  EXPECT_TRUE(s.booked(ann, 1));
  EXPECT_TRUE(s.booked(ann, 2));
}

TEST(Tour, LeavingBooksTheRoundedRestAndTheNextJoinResumes) {
  // Saving every 100 seconds is longer than the 90-second tour, so nothing is booked until the
  // player leaves.
  tourScene s(rules(1.5, 100));
  client ann = s.join("ann");
  const std::uint32_t car = ann.ss->tour.tourCar;
  s.ticks(30 * 50);  // 50 seconds, no booking yet
  EXPECT_EQ(s.toured(ann), 0);
  // 49.6 tells rounding from cutting off, which would book 49.
  ann.ss->tour.tourUnsaved = 49.6;  // as if 0.4 s had been booked before
  s.fx.srv->drop(ann.ss, "test");
  // The booking and the car's removal need the pump and the ticks after the drop before the bank
  // and the zones show them.
  s.ticks(1);
  EXPECT_EQ(s.toured(ann), 50) << "49.6 unsaved seconds book 50";
  EXPECT_FALSE(s.fx.srv->tours.training.contains(car));
  EXPECT_EQ(s.car(car), nullptr) << "the parked training car leaves with its tourist";

  client again = s.join("ann");
  auto t = tourScene::tours(again.listen(s.fx.now()));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].seconds_left(), 40u) << "50 of 90 seconds toured before";
  EXPECT_EQ(again.ss->tour.tourSpent, 50);
}

TEST(Tour, CancelBooksTheWholeRestThenTheTutorial) {
  tourScene s(rules(1.5));
  client ann = s.join("ann");
  const std::uint32_t car = ann.ss->tour.tourCar;
  ann.listen(s.fx.now());
  s.cancel(ann);
  const auto h = ann.listen(s.fx.now());
  const auto t = tourScene::tours(h);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].active());
  EXPECT_EQ(t[0].seconds_left(), 0u);
  const auto n = servertest::notices(h);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n[0], "The tour is over — the city is real now");
  EXPECT_TRUE(ann.ss->jobs.job) << "the tutorial begins";
  // Nothing was booked before the cancel, so one booking covers all 90 seconds and its key ends in
  // 90.
  EXPECT_EQ(s.toured(ann), 90);
  EXPECT_TRUE(s.booked(ann, 90));
  EXPECT_FALSE(s.fx.srv->tours.training.contains(car));
  EXPECT_EQ(ann.ss->tour.tourCar, 0u);
  // The zone's own record of the person is checked only after further ticks, while the session's
  // fields above have already changed.
  s.ticks(1);
  EXPECT_FALSE(s.body(ann)->Tour);

  // At the whole tour toured no tour starts; the tutorial does.
  s.fx.srv->drop(ann.ss, "test");
  s.ticks(1);
  client again = s.join("ann");
  EXPECT_TRUE(tourScene::tours(again.listen(s.fx.now())).empty());
  EXPECT_TRUE(again.ss->jobs.job);
}

TEST(Tour, TimeUpEndsIt) {
  tourScene s(rules(0.01));  // one second
  client ann = s.join("ann");
  ann.listen(s.fx.now());
  // One second is 30 ticks, and the helper's extra tick takes the tour past its end.
  s.ticks(30);
  const auto h = ann.listen(s.fx.now());
  const auto t = tourScene::tours(h);
  ASSERT_FALSE(t.empty());
  // The last message is the one that counts, as a booking may send one of its own before the end.
  EXPECT_FALSE(t.back().active());
  const auto n = servertest::notices(h);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n[0], "The tour time is up — the city is real now");
  EXPECT_TRUE(ann.ss->jobs.job);
  EXPECT_EQ(s.toured(ann), 1);
}

TEST(Tour, AnUnreadableBalanceSkipsTheTour) {
  tourScene s(rules(1.5), std::make_shared<blindBank>());
  client ann = s.join("ann");
  EXPECT_TRUE(tourScene::tours(ann.listen(s.fx.now())).empty());
  EXPECT_FALSE(s.fx.srv->onTour(*ann.ss));
  EXPECT_TRUE(ann.ss->jobs.job) << "the tutorial starts instead";
  // The failed read is logged as an error, yet the join itself goes on.
  EXPECT_TRUE(s.fx.logged("level=ERROR msg=\"read tour\" err=\"store offline\""));
}

TEST(Tour, ATrainingCarTakenOrRemovedIsForgotten) {
  tourScene s(rules(1.5));
  client ann = s.join("ann");
  const std::uint32_t car = ann.ss->tour.tourCar;
  // The session and the training list forget the car at once; the flag on the zone's car is
  // checked after the ticks below.
  s.fx.srv->untrain(car);
  EXPECT_EQ(ann.ss->tour.tourCar, 0u);
  EXPECT_TRUE(s.fx.srv->tours.training.empty());
  s.ticks(1);
  ASSERT_NE(s.car(car), nullptr);
  EXPECT_FALSE(s.car(car)->Training) << "an ordinary car again";

  // A second player brings a training car of their own, this time to be removed from the world
  // instead of released.
  client bob = s.join("bob");
  const std::uint32_t other = bob.ss->tour.tourCar;
  s.fx.srv->removeNPC(other);
  EXPECT_EQ(bob.ss->tour.tourCar, 0u);
  EXPECT_FALSE(s.fx.srv->tours.training.contains(other));
}

}  // namespace
