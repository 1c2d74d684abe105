// Street races in process: the announcement, the start with its entrants and fees, the finish
// with its prizes in chunks, the end, refused fees and racers who left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "city/race.h"
#include "ledger/entry.h"
#include "server_fixture.h"
#include "temp_file.h"

namespace {

using servertest::client;
using servertest::fixture;
using servertest::notices;

// A bank in memory that keeps every entry it applied, in order.
struct bookBank : city::LocalBank {
  // Holds accepted entries only, so an empty amounts() means that nothing of that kind was booked,
  // not that nothing was tried.
  std::vector<ledger::Entry> applied;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    auto r = city::LocalBank::Apply(ctx, e);
    if (r) applied.push_back(e);
    return r;
  }
  // The amounts of the applied entries whose key begins with kind and a colon.
  std::vector<std::int64_t> amounts(const std::string& kind, const std::string& account) const {
    // The colon after kind keeps a longer kind with the same beginning from matching. Amounts keep
    // the sign of the posting: for sys:race a fee of 100 reads 100 and a prize of 200 reads -200.
    std::vector<std::int64_t> out;
    for (const auto& e : applied)
      if (e.Key.starts_with(kind + ":"))
        for (const auto& p : e.Postings)
          if (p.Account == account) out.push_back(p.Amount);
    return out;
  }
};

// Start and finish lie 50 apart, inside the 40 to 60 that rules() sets as Length.
constexpr double startX = 10, startY = 10, finishX = 60, finishY = 10;

city::RaceRules rules(std::int64_t fee, std::int64_t bonus, std::vector<double> prizes, std::int64_t minRacers = 1) {
  city::RaceRules r;
  // Long enough that no timer comes due while a test calls startRace and raceFinish directly. The
  // announcement's "17 min" also comes from here: 1000 seconds are 16.7 minutes.
  r.Every = r.First = r.Gather = r.Limit = 1000;  // the test moves the race on itself
  r.Fee = fee;
  r.Bonus = bonus;
  r.Prizes = std::move(prizes);
  r.MinRacers = minRacers;
  // The left-out test relies on this: a car 5 away from the start is outside the radius.
  r.Radius = 4;
  r.StartFrom = {0, 1};
  r.Length = {40, 60};
  return r;
}

// n players in cars; a race announced with its start at (10, 10) and its finish at (60, 10).
struct raceScene {
  // Must stay declared before fx: members are initialised in declaration order, and fx's
  // initialiser takes this pointer.
  std::shared_ptr<bookBank> bank = std::make_shared<bookBank>();
  fixture fx{[](city::Config& c) { c.Traffic.EveryTicks = 0; }, {}, servertest::roadMap(), {}, bank};
  std::vector<client> cs;

  // The players join before the announcement, so they get the race job from it and not on joining.
  // The closing listen throws away what they heard so far; the first heard() of a test then begins
  // with what the test itself caused.
  raceScene(int n, const city::RaceRules& r) {
    for (int i = 0; i < n; ++i) cs.push_back(fx.join("p" + std::to_string(i)));
    fx.srv->racing.races = r;
    fx.srv->places.Addresses = {{startX, startY, "Start St"}, {finishX, finishY, "Finish St"}};
    fx.srv->announceRace({{startX, startY}});
    for (auto& c : cs) c.listen(fx.now());
  }
  city::Server& srv() { return *fx.srv; }
  // Puts the player's car at (x, y) in the latest view.
  void place(client& c, double x, double y) {
    // Edits the server's latest view in place, so startRace has to follow without a tick in
    // between, which would bring a new view.
    city::carView* v = servertest::carOf(*srv().last, c.ss->avatar);
    // A failed ASSERT here leaves only place(), not the test that called it.
    ASSERT_NE(v, nullptr);
    v->State.X = x, v->State.Y = y;
  }
  void start() {
    for (auto& c : cs) place(c, startX, startY);
    srv().startRace();
  }
  // Runs the queued payments and takes in their answers.
  void settle() {
    // Each round runs the payments first and then ticks, so that the server sees the answers.
    // Three rounds are enough for the longest case here, a prize paid in three chunks.
    for (int i = 0; i < 3; ++i) {
      fx.pump();
      fx.tick();
    }
  }
  // Reports a crossing at the finish coordinates without moving the car.
  void finish(client& c) { srv().raceFinish(c.ss, finishX, finishY); }
  // Reads the bank's balance, not the session's ss->cash; the two can differ, and the refused-fee
  // test depends on that.
  std::int64_t cash(const client& c) { return *srv().bank->Balance(ledger::Context(), ledger::Cash(c.ss->player)); }
  // Takes the messages as it reads them: a second call returns only what arrived since the first.
  std::vector<std::string> heard(client& c) { return notices(c.listen(fx.now())); }
  bool raceJob(const client& c) { return c.ss->jobs.job && c.ss->jobs.job->kind == &city::raceKind(); }
};

TEST(Race, LoadRace) {
  // A missing file is no error: the result has a value, and that value is an empty optional.
  // Malformed or unreadable files give an error instead.
  auto none = city::LoadRace("/nonexistent/race.json");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto bad = city::LoadRace(citytest::writeTemp("race-bad.json", "{\"fee\": \"x\"}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("parse race: ")) << bad.error().text();
  // A directory exists but can't be read as a file, so it gives the read error and not the "no
  // races" result.
  auto dir = city::LoadRace(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().text().starts_with("read race: ")) << dir.error().text();
  auto ok = city::LoadRace(servertest::data("race.json"));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->Prizes.size(), 3u);
}

TEST(Race, AnnouncementAndGathering) {
  raceScene s(1, rules(100, 600, {0.5, 0.3, 0.2}));
  ASSERT_TRUE(s.srv().racing.race);
  EXPECT_FALSE(s.srv().racing.race->running);
  ASSERT_TRUE(s.raceJob(s.cs[0]));
  const city::job& j = *s.cs[0].ss->jobs.job;
  EXPECT_EQ(j.text, "Race: start at Start St — be there in time (entry $100)");
  EXPECT_EQ(j.tx, startX);
  EXPECT_EQ(j.sentStamp, 1);
  EXPECT_FALSE(j.deadline);
  // A player who joins during the gathering gets the race job with the start as target.
  client late = s.fx.join("late");
  ASSERT_TRUE(s.raceJob(late));
  EXPECT_EQ(late.ss->jobs.job->tx, startX);
  EXPECT_EQ(late.ss->jobs.job->ty, startY);
}

TEST(Race, TheAnnouncementWaitsForAPlayer) {
  fixture fx{[](city::Config& c) { c.Traffic.EveryTicks = 0; }};
  auto r = rules(0, 0, {1});
  // Makes the first race due at once, so only the lack of players holds it back.
  r.First = 0;
  fx.srv->racing.races = r;
  fx.srv->places.Addresses = {{startX, startY, "Start St"}, {finishX, finishY, "Finish St"}};
  fx.srv->raceTick({});
  const std::uint32_t next = fx.srv->racing.nextRace;
  EXPECT_FALSE(fx.srv->racing.race);
  fx.tick();
  fx.srv->raceTick({});
  // Waiting with nobody on the server doesn't push the due time on; the race is announced at the
  // first step that has a player.
  EXPECT_EQ(fx.srv->racing.nextRace, next);
  client c = fx.join("ann");
  c.listen(fx.now());
  fx.srv->raceTick({{startX, startY}});
  ASSERT_TRUE(fx.srv->racing.race);
  EXPECT_EQ(notices(c.listen(fx.now())),
            std::vector<std::string>{
                "Race! Start in 17 min at Start St, finish — Finish St. Entry $0, prizes for the first three"});
}

TEST(Race, FourEntrantsShareTheirPoolAndTheFourthIsTooLate) {
  raceScene s(4, rules(100, 600, {0.5, 0.3, 0.2}));
  s.start();
  for (auto& c : s.cs) {
    EXPECT_EQ(s.heard(c), std::vector<std::string>{"Go! Drivers: 4, prize pool $1000"});
    ASSERT_TRUE(s.raceJob(c));
    EXPECT_EQ(c.ss->jobs.job->text, "Race: finish — Finish St");
    EXPECT_EQ(c.ss->jobs.job->tx, finishX);
    EXPECT_EQ(c.ss->jobs.jobSent, 0);  // reaches the client on its next jobs step
  }
  s.settle();
  // The pool is the bonus of 600 plus four fees of 100, so 1000, shared 0.5, 0.3 and 0.2.
  const std::int64_t prizes[] = {500, 300, 200};
  for (int i = 0; i < 3; ++i) {
    s.finish(s.cs[i]);
    EXPECT_FALSE(s.cs[i].ss->jobs.job);
  }
  EXPECT_FALSE(s.srv().racing.race);  // the prizes are taken
  s.settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.cash(s.cs[i]), 500 - 100 + prizes[i]);
    auto got = s.heard(s.cs[i]);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "Finish! Place " + std::to_string(i + 1) + ", prize $" + std::to_string(prizes[i]));
  }
  EXPECT_EQ(s.heard(s.cs[3]), std::vector<std::string>{"The race is over: the prizes are taken"});
  EXPECT_EQ(s.cash(s.cs[3]), 400);
  // Crossing the finish again gives nothing.
  s.finish(s.cs[0]);
  s.settle();
  EXPECT_EQ(s.cash(s.cs[0]), 900);
}

TEST(Race, PrizesArePaidInChunksOfMaxMint) {
  raceScene s(2, rules(0, 500, {1}));
  s.srv().eco.MaxMint = 200;
  s.start();
  s.heard(s.cs[0]);
  s.finish(s.cs[0]);
  // The finish notice waits for the chunks.
  EXPECT_TRUE(s.heard(s.cs[0]).empty());
  s.settle();
  EXPECT_EQ(s.cash(s.cs[0]), 1000);
  // 500 in pieces of at most 200: two full ones and the remaining 100. They are negative because
  // sys:race pays.
  EXPECT_EQ(s.bank->amounts("prize", "sys:race"), (std::vector<std::int64_t>{-200, -200, -100}));
  EXPECT_TRUE(s.bank->amounts("race", "sys:race").empty());  // a fee of 0 books nothing
  EXPECT_EQ(s.heard(s.cs[0]).back(), "Finish! Place 1, prize $500");
}

TEST(Race, EveryEntrantIsToldTheSamePool) {
  raceScene s(3, rules(50, 100, {0.5, 0.3, 0.2}));
  s.start();
  // 100 + 3 * 50. A pool announced while the fees were still being added up would read 150, 200
  // and 250.
  for (auto& c : s.cs) EXPECT_EQ(s.heard(c), std::vector<std::string>{"Go! Drivers: 3, prize pool $250"});
}

TEST(Race, WhoIsLeftOutAtTheStart) {
  struct Case {
    const char* name;
    bool poor, away;
  };
  for (const Case& c : {Case{"less cash than the fee", true, false}, Case{"away from the start", false, true}}) {
    SCOPED_TRACE(c.name);
    raceScene s(2, rules(100, 0, {1}));
    // The cars are placed by hand because start() would put the away car back on the start.
    for (auto& cl : s.cs) s.place(cl, startX, startY);
    // Only the session's cash is lowered, one short of the fee; the bank isn't touched. The entry
    // check therefore goes by the session.
    if (c.poor) s.cs[1].ss->cash = 99;
    if (c.away) s.place(s.cs[1], startX + 5, startY);
    s.srv().startRace();
    EXPECT_EQ(s.heard(s.cs[1]), std::vector<std::string>{"The race started without you"});
    EXPECT_FALSE(s.cs[1].ss->jobs.job);
    EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"Go! Drivers: 1, prize pool $100"});
  }
}

TEST(Race, TooFewDriversCallItOff) {
  raceScene s(2, rules(100, 0, {1}, 3));
  s.start();
  EXPECT_FALSE(s.srv().racing.race);
  EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"The race is off: too few drivers"});
  // Calling the race off leaves the job with the player; it is working the job afterwards that
  // tells them the race is gone.
  ASSERT_TRUE(s.raceJob(s.cs[0]));
  s.srv().workRace(s.cs[0].ss, startX, startY);
  EXPECT_EQ(s.heard(s.cs[0]), std::vector<std::string>{"There's no race anymore"});
  // Too few drivers is decided before any fee is booked, so there is nothing to pay back.
  EXPECT_TRUE(s.bank->amounts("race", "sys:race").empty());
}

TEST(Race, ARefusedFeeTakesTheRacerOutAndForfeitsItsPrize) {
  // Three entrants whose session cash says 500; two have spent theirs meanwhile. One of them
  // finishes first while its fee is still unanswered.
  raceScene s(3, rules(100, 300, {0.5, 0.5}));
  // Applied straight to the bank, so the sessions don't notice. Each of the two has 50 left, and
  // the bank refuses the fee of 100.
  for (int i : {1, 2})
    ASSERT_TRUE(s.srv().bank->Apply(
        ledger::Context(),
        ledger::Entry{
            "spent:" + std::to_string(i), "test", {{ledger::Cash(s.cs[i].ss->player), -450}, {"sys:test", 450}}, {}}));
  s.start();
  // Has to come before settle(), or the fee would already be refused when this racer crosses the
  // line.
  s.finish(s.cs[1]);
  s.settle();
  // The pool lost both fees: 300 + 100; the first place is forfeited, the second is paid.
  EXPECT_EQ(s.bank->amounts("race", "sys:race"), std::vector<std::int64_t>{100});
  EXPECT_EQ(s.heard(s.cs[1]).back(), "Finish! Place 1, prize $0");
  EXPECT_EQ(s.heard(s.cs[2]).back(), "The race started without you");
  ASSERT_TRUE(s.srv().racing.race);
  // It began at 300 + 3 * 100 = 600 and lost two fees. The second place gets half of 400, not of
  // 600.
  EXPECT_EQ(s.srv().racing.race->pool, 400);
  s.finish(s.cs[0]);
  s.settle();
  EXPECT_EQ(s.cash(s.cs[0]), 400 + 200);
  EXPECT_EQ(s.heard(s.cs[0]).back(), "Finish! Place 2, prize $200");
  EXPECT_EQ(s.bank->amounts("prize", "sys:race"), std::vector<std::int64_t>{-200});
  EXPECT_EQ(s.cash(s.cs[1]), 50);
}

TEST(Race, ARacerWhoLeftHoldsNothingUp) {
  raceScene s(3, rules(0, 100, {0.5, 0.3, 0.2}));
  s.start();
  // Two finishes must now end the race, although the third prize is still open.
  s.srv().drop(s.cs[2].ss, "test");
  s.finish(s.cs[0]);
  ASSERT_TRUE(s.srv().racing.race);
  s.finish(s.cs[1]);
  EXPECT_FALSE(s.srv().racing.race);  // every racer still here has finished
  s.settle();
  EXPECT_EQ(s.cash(s.cs[1]), 530);
}

TEST(Race, BadSharesPayNothingAndNeverMoreThanThePool) {
  raceScene s(3, rules(0, 100, {-0.5, 0.8, 0.8}));
  s.start();
  for (auto& c : s.cs) s.finish(c);
  s.settle();
  // A negative share counts as 0. The second place takes 80 of the 100, and the third, also due
  // 80, gets the 20 that are left.
  EXPECT_EQ(s.cash(s.cs[0]), 500);
  EXPECT_EQ(s.cash(s.cs[1]), 580);
  EXPECT_EQ(s.cash(s.cs[2]), 520);
}

TEST(Race, TheLimitEndsTheRace) {
  raceScene s(1, rules(0, 100, {1}));
  // Set after the announcement and before the start, so the running race is over its limit at the
  // next raceTick, with its only racer still on the road.
  s.srv().racing.races->Limit = 0;
  s.start();
  s.srv().raceTick({{startX, startY}});
  EXPECT_FALSE(s.srv().racing.race);
  EXPECT_EQ(s.heard(s.cs[0]).back(), "The race is over");
}

}  // namespace
