// Jobs in process: the target search, the offers at the givers, the job a kind makes, each
// goal's progress on a hand-made world view, pay through payOnce under the hourly cap, and
// the tutorial's steps and its one reward.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "city/jobs.h"
#include "city/server.h"
#include "city/server_fixture.h"
#include "mapgen/fixture.h"
#include "traffic/graph.h"

namespace {

using servertest::client;
using servertest::fixture;

// The rules shared by the scenes. GiverCooldown is in seconds: the tests expect 8 × 30 = 240
// ticks. Jobs stays empty here and is filled by the scene.
city::JobRules rules() {
  city::JobRules r;
  r.GiverRadius = 3;
  r.TargetRadius = 4;
  r.TargetMaxSpeed = 2.5;
  r.GiverCooldown = 8;
  r.SpawnRadius = 50;
  return r;
}

city::Gang gang(std::string name, std::string enemy = "") {
  city::Gang g;
  g.Name = std::move(name);
  g.Enemy = std::move(enemy);
  return g;
}

// A kind that can be given without gangs. Tests change single fields of it, so a change to these
// numbers moves the pays and deadlines expected below.
city::JobKind courier(std::string id = "courier") {
  city::JobKind k;
  k.ID = std::move(id);
  k.Giver = "post";
  k.Legal = true;
  k.MinDist = 5;
  k.MaxDist = 100;
  k.TimeBase = 5;
  k.TimePerBlock = 0.5;
  k.PayBase = 10;
  k.PayPerBlock = 0.25;
  k.Text = "Take it to {address}.";
  k.Goal = "deliver";
  return k;
}

// A bank that refuses job pay while refuse is set.
struct refusingBank : city::LocalBank {
  // Starts false and is read at each Apply, so a test can switch it between two payments of one
  // scene.
  bool refuse = false;
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    // The refusal comes before LocalBank sees the entry, so no balance changes. Entries with
    // another reason, such as those of the join, still go through while refuse is set.
    if (refuse && e.Reason.starts_with("job ")) return base::fail(ledger::ErrInvalid);
    return city::LocalBank::Apply(ctx, e);
  }
};

// One welcomed player on foot whose avatar the test places in views of its own.
struct scene {
  // Declared before ann, so it is built first and destroyed last.
  fixture fx;
  client ann;
  // Brings the player in by the real hello path, then sets a known tick and empties the mailbox,
  // so that a test starts from fixed numbers.
  explicit scene(std::vector<city::JobKind> kinds = {courier()}, city::Tutorial tut = {},
                 std::shared_ptr<city::LocalBank> bank = nullptr)
      : fx({}, {}, servertest::roadMap(), {}, std::move(bank)) {
    // Rules, kinds and tutorial must be in place before the hello: the tick that welcomes the
    // player already runs a jobs step, which can begin the tutorial. The kinds come after rules(),
    // since that assignment replaces the whole struct.
    fx.srv->jobs = rules();
    fx.srv->jobs.Jobs = std::move(kinds);
    fx.srv->tutorial = std::move(tut);
    ann = fx.open();
    fx.tick();
    auto h = servertest::hello("ann");
    h.set_on_foot(true);
    fx.sendHello(ann, h);
    fx.tick();
    // The pump runs the queued hello job, and the tick after it takes the result and welcomes the
    // player.
    fx.pump();
    fx.tick();
    EXPECT_TRUE(ann.ss->welcomed && ann.ss->onFoot);
    // A round start tick lets tests write deadlines as plain sums. It is set after the welcome, so
    // a tutorial begun there still has values from the earlier tick.
    fx.srv->tick = 1000;
    // Throws away the welcome and what came with it, so the first heard() of a test holds just
    // what its own steps sent.
    ann.listen(fx.now());
  }
  city::session& me() { return *ann.ss; }
  // A view holding the avatar at (x, y) with speed v, and what else the test adds.
  city::world view(double x, double y, double v = 0) {
    city::world w;
    city::personView p;
    // The jobs step has to find the player in the view by this ID; the position in it is the
    // test's, not that of the server's own world.
    p.ID = ann.ss->avatar;
    p.State.X = x;
    p.State.Y = y;
    p.State.VX = v;
    w.foot.push_back(p);
    return w;
  }
  void step(const city::world& w, const std::vector<std::uint32_t>& cancels = {}) {
    // Runs the jobs step alone and moves the tick on afterwards. A job given in the first step
    // therefore counts from tick 1000, while the server's tick reads 1001 when step returns.
    fx.srv->jobsTick(w, cancels);
    ++fx.srv->tick;
  }
  // The money worker's jobs and their completions, without a whole tick.
  void settle() {
    // The pump does the queued bank work and leaves the completions as events. They are handled
    // here by hand, because a whole tick would also run the jobs step on the server's own view.
    fx.pump();
    while (auto ev = fx.srv->events.tryPop()) fx.srv->handle(fx.now(), *ev);
  }
  // Reading takes the messages out of the mailbox: a second call returns just what was sent since,
  // and tests also call it merely to empty the mailbox.
  std::vector<kiv::city::CityJob> heard() {
    std::vector<kiv::city::CityJob> out;
    for (const auto& m : ann.listen(fx.now()).reliable)
      if (m.has_job()) out.push_back(m.job());
    return out;
  }
  // Keeps the messages that end or refuse a job. One with an empty notice counts too: it closes a
  // finished job on the client while the pay is still with the bank.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& j : heard())
      if (!j.active()) out.push_back(j.notice());
    return out;
  }
  std::optional<city::job>& job() { return ann.ss->jobs.job; }
  // Asks the bank and not the session, whose own cash figure changes when a completion is handled.
  std::int64_t cash() { return *fx.srv->bank->Balance(ledger::Context(), ledger::Cash(ann.ss->player)); }
};

TEST(JobTargets, NearestBeyondMinRetryWithoutFilterAndGarages) {
  struct tc {
    const char* name;
    std::string target, in;
    double min, max;
    std::vector<city::Point> workshops;
    std::set<double> want;  // x of the possible targets; empty: none
  };
  // With the range 35 to 40 no address fits, so the upper bound is dropped and x = 50 is taken.
  // With a minimum of 60 even that one is too near, and the search returns nothing: the lower
  // bound is never given up.
  const tc cases[] = {
      {"candidates in range", "", "", 15, 35, {}, {20, 30}},
      {"none in range: nearest beyond min", "", "", 35, 40, {}, {50}},
      {"all nearer than min", "", "", 60, 70, {}, {}},
      {"district without districts: no filter", "", "Old Town", 15, 35, {}, {20, 30}},
      {"water on a map without water: no filter", "water", "", 15, 35, {}, {20, 30}},
      {"own district without gangs: no filter", "own_district", "", 15, 35, {}, {20, 30}},
      {"garage too near: none, no address instead", "garage", "", 10, 40, {{5, 0}}, {}},
      {"garage", "garage", "", 10, 40, {{5, 0}, {25, 0}}, {25}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    // The addresses lie on the x axis and the search starts at (0, 0), so x is also the distance.
    // The garage at 25 is 5 from both a20 and a30, which makes the tie for its text.
    s.fx.srv->places.Addresses = {{10, 0, "a10"}, {20, 0, "a20"}, {30, 0, "a30"}, {50, 0, "a50"}};
    s.fx.srv->places.Workshops = c.workshops;
    city::JobKind k = courier();
    k.Target = c.target;
    k.In = c.in;
    k.MinDist = c.min;
    k.MaxDist = c.max;
    std::set<double> got;
    // One call gives one of the possible targets, so the set is gathered over many calls. An empty
    // set means that none of the 60 found a target.
    for (int i = 0; i < 60; ++i)
      if (auto t = s.fx.srv->jobTarget(k, "", 0, 0)) {
        got.insert(t->x);
        if (c.target == "garage") {
          EXPECT_EQ(t->text, "a20");  // the first of two equally near
        }
      }
    EXPECT_EQ(got, c.want);
  }
}

TEST(JobOffers, GiverOrderCooldownAndGangs) {
  city::JobKind atPost = courier("at_post"), atPhone = courier("at_phone"), viper = courier("viper");
  atPhone.Giver = "phones";
  viper.Giver = "phones";
  // Ties the kind to a gang: it needs a phone that belongs to the vipers, and a post office has no
  // gang to match.
  viper.Gangs = {"vipers"};
  struct tc {
    const char* name;
    std::vector<city::Point> post, phones;
    // Parallel to phones: entry i names the gang of phone i. Left empty, the phones belong to
    // nobody.
    std::vector<std::string> phoneGang;
    std::vector<city::JobKind> kinds;
    std::string want;  // kind given; empty: none
  };
  // Reach is a radius of 3 around the player at (0, 0). The post at (9, 9) is about 12.7 away and
  // is passed over for the one at (0, 2), while 3.5 is just outside.
  const tc cases[] = {
      {"a post office wins over a phone", {{1, 0}}, {{0, 1}}, {}, {atPhone, atPost}, "at_post"},
      {"the first post office in range", {{9, 9}, {0, 2}}, {}, {}, {atPost}, "at_post"},
      {"a phone", {}, {{0, 1}}, {}, {atPost, atPhone}, "at_phone"},
      {"a gang kind at another gang's phone", {}, {{0, 1}}, {"dockers"}, {viper}, ""},
      {"a gang kind at its gang's phone", {}, {{0, 1}}, {"vipers"}, {viper}, "viper"},
      {"a gang kind never at a post office", {{0, 1}}, {}, {}, {viper}, ""},
      {"out of reach", {{0, 3.5}}, {}, {}, {atPost}, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s(c.kinds);
    s.fx.srv->places.Post = c.post;
    s.fx.srv->places.Phones = c.phones;
    s.fx.srv->phoneGang = c.phoneGang;
    // 40 blocks lies inside the courier's 5 to 100, so a case that gives no job does so because of
    // its giver or gang and not for want of a target.
    s.fx.srv->places.Addresses = {{0, 40, "far"}};
    // Read before the step, which moves the tick on; the cooldown counts from the tick of the
    // attempt.
    const std::uint32_t at = s.fx.srv->tick;
    s.step(s.view(0, 0));
    if (c.want.empty()) {
      EXPECT_FALSE(s.job());
    } else {
      ASSERT_TRUE(s.job());
      EXPECT_EQ(s.job()->kind->ID, c.want);
      EXPECT_EQ(s.heard().size(), 1u) << "a job given is sent in the same tick";
    }
    // An attempt at a giver sets the cooldown whatever it gave.
    const bool atGiver = std::string(c.name) != "out of reach";
    // In reach the cooldown ends at 1000 + 240 = 1240. Out of reach no attempt was made, so the
    // field keeps its initial 0.
    EXPECT_EQ(s.me().jobs.jobCooldown, atGiver ? at + 8 * 30 : 0u);
  }
}

TEST(JobOffers, NoCandidateStillWaitsTheCooldown) {
  city::JobKind viper = courier("viper");
  // Bound to a gang but offered at a post office, the kind does not fit, so the first attempt ends
  // without a job.
  viper.Gangs = {"vipers"};
  scene s({viper});
  s.fx.srv->places.Post = {{0, 0}};
  s.fx.srv->places.Addresses = {{0, 40, "far"}};
  s.step(s.view(0, 0));
  EXPECT_FALSE(s.job());
  // The failed attempt at tick 1000 puts this at 1240.
  const std::uint32_t until = s.me().jobs.jobCooldown;
  // A kind that would fit arrives; nothing is offered before the cooldown is over.
  s.fx.srv->jobs.Jobs[0].Gangs.clear();
  // Ticks 1001 to 1239 must give nothing. The step after the loop runs at exactly 1240, which
  // shows that the end tick itself is already free.
  while (s.fx.srv->tick < until) {
    s.step(s.view(0, 0));
    ASSERT_FALSE(s.job());
  }
  s.step(s.view(0, 0));
  EXPECT_TRUE(s.job());
}

TEST(GiveJob, TemplateRoundingDeadlineAndStartCar) {
  city::JobKind k = courier();
  // This job has no gang, so {gang} and {enemy} are filled with general words. {left} shows 1,
  // although the kind sets no count.
  k.Text = "To {address} for {gang}, {enemy}; {left} left";
  scene s({k});
  s.fx.srv->places.Post = {{0, 0}};
  s.fx.srv->places.Addresses = {{10, 0, "{gang} St"}};  // replaced text is not searched again
  // An arbitrary ID that the new job has to take over as its startCar.
  s.me().lastCar = 77;
  s.step(s.view(0, 0));
  ASSERT_TRUE(s.job());
  EXPECT_EQ(s.job()->startCar, 77u);
  const auto got = s.heard();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].active());
  EXPECT_EQ(got[0].text(), "To {gang} St for The gang, of enemies; 1 left");
  EXPECT_EQ(got[0].pay(), 13);                         // 10 + 0.25 × 10 = 12.5, half away from zero
  // The step ran at tick 1000, so the ten seconds end at tick 1300.
  EXPECT_EQ(got[0].deadline_tick(), 1000u + 30 * 10);  // 5 s + 0.5 s × 10
  EXPECT_TRUE(got[0].has_target());
  EXPECT_EQ(got[0].target_x(), 10);
}

TEST(GiveJob, WantedPlayersGetNoLegalWorkAndEscapesRaiseTheLevel) {
  city::JobKind escape = courier("escape");
  // Not legal work, so the wanted check that refuses the courier above does not stop it. Its
  // Wanted of 2 is the level the player is raised to when the job is given.
  escape.Legal = false;
  escape.Goal = "escape";
  escape.Wanted = 2;
  escape.PayPerBlock = 100;  // an escape pays its base alone
  {
    scene s;
    s.fx.srv->places.Post = {{0, 0}};
    s.fx.srv->places.Addresses = {{10, 0, "a"}};
    // Level 1 is enough for the refusal. It is sent as a message without an active job, and no job
    // is stored.
    s.me().wanted.level = 1;
    s.step(s.view(0, 0));
    EXPECT_FALSE(s.job());
    EXPECT_EQ(s.notices(), std::vector<std::string>{"No such work while the police are after you"});
  }
  scene s({escape});
  s.fx.srv->places.Post = {{0, 0}};
  // From (30, 40) the post at (0, 0) is 50 blocks away, so this step makes no attempt and starts
  // no cooldown. The next one, with the post moved under the player, can therefore give the job at
  // once.
  s.step(s.view(30, 40));
  s.fx.srv->places.Post = {{30, 40}};
  s.step(s.view(30, 40));
  ASSERT_TRUE(s.job());
  // No place to reach, and a deadline of 0 stands for no time limit. Without a distance the pay is
  // the base of 10.
  EXPECT_FALSE(s.job()->target);
  EXPECT_EQ(s.job()->deadline, 0u);
  EXPECT_EQ(s.job()->pay, 10);
  EXPECT_EQ(s.me().wanted.points, 5);  // level 2's threshold
  EXPECT_EQ(s.me().wanted.level, 2);
  // Drops the offer from the mailbox, so that the notices at the end are those of the payment.
  s.heard();
  // Paid only once the player was wanted and no longer is.
  s.step(s.view(30, 40));
  // The level is still 2 here, so the job stays open however many steps pass.
  EXPECT_TRUE(s.job());
  s.me().wanted.level = 0;
  s.step(s.view(30, 40));
  EXPECT_FALSE(s.job());
  s.settle();
  // Two messages in order: the empty one ends the job in the step, and the pay line follows once
  // the bank has answered.
  EXPECT_EQ(s.notices(), (std::vector<std::string>{"", "Done! Pay $10"}));
}

// A courier job given at (0, 0) to the address at (10, 0).
void takeCourier(scene& s) {
  s.fx.srv->places.Post = {{0, 0}};
  s.fx.srv->places.Addresses = {{10, 0, "a"}};
  s.step(s.view(0, 0));
  // A failed ASSERT in a helper returns from the helper alone, so the calling test goes on and
  // must not count on a job being there.
  ASSERT_TRUE(s.job());
  s.heard();
}

TEST(WorkJob, ArrivalDeadlineAndWanted) {
  struct tc {
    const char* name;
    double x, v;
    std::uint32_t at;  // ticks after the job was given
    std::int64_t wantedLevel;
    bool noWanted;
    std::vector<std::string> want;   // notices of the step, before the money settles
    std::vector<std::string> after;  // ... and once it has
  };
  // Arrival needs a distance of at most 4 and a speed of at most 2.5. At x = 7 the address is 3
  // away, at x = 5 it is 5 away. The deadline is tick 1300, and in the step at that very tick it
  // is judged before the arrival, so standing on the address no longer helps.
  const tc cases[] = {
      {"arrives slowly", 7, 1, 10, 0, false, {""}, {"Done! Pay $13"}},
      {"arrives too fast", 7, 3, 10, 0, false, {}, {}},
      {"not there yet", 5, 0, 10, 0, false, {}, {}},
      {"arrives as the deadline falls", 10, 0, 300, 0, false, {"Too late — job failed"}, {}},
      {"wanted on a no-wanted job", 0, 0, 10, 1, true, {"The police saw you — job failed"}, {}},
      {"wanted on another job", 0, 0, 10, 1, false, {}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    city::JobKind k = courier();
    k.NoWanted = c.noWanted;
    scene s({k});
    const std::uint32_t given = s.fx.srv->tick;
    takeCourier(s);
    const std::int64_t before = s.cash();
    // Jumps to the tick under test without the steps between, so the step below is the first to
    // see the new place, speed and wanted level.
    s.fx.srv->tick = given + c.at;
    s.me().wanted.level = c.wantedLevel;
    s.step(s.view(c.x, 0, c.v));
    EXPECT_EQ(s.notices(), c.want);
    s.settle();
    EXPECT_EQ(s.notices(), c.after) << "the pay notice follows the bank's answer";
    // The cases that end in a pay notice earn the full 13 (12.5 rounded); failed and still open
    // jobs move no money.
    EXPECT_EQ(s.cash() - before, c.after.empty() ? 0 : 13);
    if (!c.after.empty()) {
      // The session's figure must follow the bank's once the completion is handled.
      EXPECT_EQ(s.me().cash, before + 13);
    }
  }
}

TEST(PayJob, ARefusalTakesTheEarningBackAndADroppedPlayerIsPaidSilently) {
  auto bank = std::make_shared<refusingBank>();
  scene s({courier()}, {}, bank);
  // With an hourly cap in force the pay is counted against it before the bank answers, which is
  // what a refusal has to undo.
  s.fx.srv->eco.WorkPerHour = 1000;
  takeCourier(s);
  const std::int64_t before = s.cash();
  bank->refuse = true;
  s.step(s.view(10, 0));
  s.settle();
  // The job is already over when the bank refuses, so the player sees the empty end message first
  // and the failure second.
  EXPECT_EQ(s.notices(), (std::vector<std::string>{"", "That didn't work, try again"}));
  EXPECT_EQ(s.cash(), before);
  EXPECT_EQ(s.fx.srv->workLeft(s.me().player), 1000) << "the cap earning is taken back";
  // Paid while the player is gone: the money is booked, nobody is told.
  bank->refuse = false;
  // Lets the giver's cooldown run out; otherwise takeCourier would get no second job.
  s.fx.srv->tick += 8 * 30;
  takeCourier(s);
  // This step ends the job and queues its pay. The drop comes before the settle, so the completion
  // finds the session gone.
  s.step(s.view(10, 0));
  s.fx.srv->drop(s.ann.ss, "closed");
  // Empties what the finishing step sent before the drop; what comes after it must be nothing.
  s.heard();
  s.settle();
  EXPECT_TRUE(s.heard().empty());
  // The client keeps the dropped session alive, so cash() can still read its player name. The
  // refused payment added nothing, hence one pay of 13.
  EXPECT_EQ(s.cash(), before + 13);
}

TEST(WorkJob, CancelEndsTheJob) {
  scene s;
  takeCourier(s);
  // Cancels are matched by avatar ID. The second number belongs to nobody and must be passed over
  // without effect.
  s.step(s.view(0, 0), {s.me().avatar, 424242});
  EXPECT_FALSE(s.job());
  EXPECT_EQ(s.notices(), std::vector<std::string>{"Job cancelled"});
  // The step has already moved the tick on, so tick - 1 is the tick of the cancel. The cooldown
  // starts anew there: cancelled at 1001, the next offer can come at 1241.
  EXPECT_EQ(s.me().jobs.jobCooldown, s.fx.srv->tick - 1 + 8 * 30);
}

TEST(WorkJob, ContrabandIsReportedOnce) {
  city::JobKind k = courier();
  k.Contraband = true;
  scene s({k});
  takeCourier(s);
  // Leaves the list empty, so the entry found below must come from the two steps that follow.
  s.fx.srv->crimes.clear();
  city::world w = s.view(0, 0);
  city::carView cop;
  cop.ID = 5000;
  cop.Police = true;
  // The police car stands 30 blocks from the player at (0, 0), near enough for the goods to be
  // noticed.
  cop.State.X = 30;
  w.cars.push_back(cop);
  // The same view is stepped twice and nothing clears crimes in between, so a second report would
  // show as a second entry.
  s.step(w);
  s.step(w);
  ASSERT_EQ(s.fx.srv->crimes.size(), 1u);
  EXPECT_EQ(s.fx.srv->crimes[0].Kind, "contraband");
  EXPECT_EQ(s.fx.srv->crimes[0].By, s.me().avatar);
}

TEST(WorkJob, HitRivalsCountsEnemyKillsOnly) {
  city::JobKind k = courier("hit");
  k.Goal = "hit_rivals";
  k.Count = 3;
  k.Text = "{left} to go";
  scene s({k});
  // The job comes from the dockers, whose enemy is the vipers. The hawks are in neither role, so a
  // kill among them must not count.
  s.fx.srv->gangs.List = {{"dockers", gang("Dockers", "vipers")},
                          {"vipers", gang("Vipers")},
                          {"hawks", gang("Hawks")}};
  s.fx.srv->gangs.Respect.Hostile = -100;
  // The gang of a job comes from the phone it is taken at, so the kind is moved from the post
  // office to a phone owned by the dockers.
  s.fx.srv->places.Phones = {{0, 0}};
  s.fx.srv->phoneGang = {"dockers"};
  s.fx.srv->jobs.Jobs[0].Giver = "phones";
  s.fx.srv->places.Addresses = {{10, 0, "a"}};
  s.step(s.view(0, 0));
  ASSERT_TRUE(s.job());
  s.heard();
  city::world w = s.view(200, 0);  // beyond spawn_radius: no rivals placed
  // A crime names its victim by ID alone; the gang is looked up among the people in the view, so
  // the victims have to stand there.
  for (std::uint32_t id : {900u, 901u, 902u}) {
    traffic::Walker p;
    p.ID = id;
    p.Gang = id == 902 ? "hawks" : "vipers";
    w.people.push_back(p);
  }
  // Three kills by the player, two of them vipers: left goes from 3 to 1.
  for (std::uint32_t v : {900u, 901u, 902u}) s.fx.srv->crimes.push_back({s.me().avatar, "kill", 0, 0, v});
  s.step(w);
  // The jobs step reads crimes and does not empty them. Without the clear the first two kills
  // would count again in the next step.
  s.fx.srv->crimes.clear();
  ASSERT_TRUE(s.job());
  EXPECT_EQ(s.job()->left, 1);
  const auto got = s.heard();
  ASSERT_EQ(got.size(), 1u);
  // A change of the count sends the job again, with the text filled in from the new number.
  EXPECT_EQ(got[0].text(), "1 to go");
  // The ID 901 was counted before. Kills are counted by entry and not by distinct victim, so this
  // one brings left to 0 and ends the job.
  s.fx.srv->crimes.push_back({s.me().avatar, "kill", 0, 0, 901});
  s.step(w);
  EXPECT_FALSE(s.job());
}

TEST(WorkJob, StolenCarsArePaidByTheirShareAndWrecksRefused) {
  struct tc {
    const char* name;
    double share;
    bool driven;  // another player drives it
    std::vector<std::string> want;
    std::int64_t paid;
  };
  // An empty want means that the job stays open. The wrecked car is the case that still sends a
  // message, which is checked in a branch of its own.
  const tc cases[] = {
      {"30 %", 0.3, false, {}, 0},
      {"80 %", 0.8, false, {""}, 10},
      {"someone else's", 0.8, true, {}, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    city::JobKind k = courier("steal");
    k.Goal = "steal_car";
    // The least share of the model's full durability that is accepted: 0.3 is refused and 0.8
    // passes.
    k.MinDurability = 0.5;
    k.PayPerBlock = 0.5;  // 10 + 0.5 × 10 = 15... of which the share
    k.PayBase = 7.5;
    scene s({k});
    takeCourier(s);
    // The full pay is fixed when the job is given: 7.5 + 0.5 × 10 = 12.5, rounded to 13. The car's
    // state cuts it at delivery.
    ASSERT_EQ(s.job()->pay, 13);
    const std::int64_t model = s.fx.srv->vehicles.PlayerDefault;
    city::world w = s.view(10, 2);
    city::carView car;
    car.ID = 6000;
    car.Model = model;
    car.State.X = 10;
    car.State.Y = 1;
    // Set as a share of the model's own full value, so the case does not depend on what the
    // vehicle list holds.
    car.State.Durability = c.share * s.fx.srv->vehicles.Models[static_cast<std::size_t>(model)].Durability;
    w.cars.push_back(car);
    s.job()->car = car.ID;  // the car the player came in
    // An entry in avatars marks the car as driven. It is taken out again right after the step, so
    // the rest of the scene does not see the car as a player's.
    if (c.driven) s.fx.srv->avatars[car.ID] = s.ann.ss;
    s.step(w);
    if (c.driven) s.fx.srv->avatars.erase(car.ID);
    EXPECT_EQ(s.job().has_value(), c.want.empty());
    if (c.share < 0.5) {
      const auto got = s.heard();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].notice(), "The car is too wrecked — they won't take it");
      // A refused car is forgotten but the job goes on, so the player can bring another one.
      EXPECT_EQ(s.job()->car, 0u);
      continue;
    }
    EXPECT_EQ(s.notices(), c.want);
    s.settle();
    if (c.paid > 0) {
      EXPECT_EQ(s.notices(), std::vector<std::string>{"Done! Pay $10"});  // round(13 × 0.8)
    }
  }
}

TEST(WorkJob, TheWreckTargetFollowsItsCar) {
  city::JobKind k = courier("wreck");
  k.Goal = "wreck_car";
  scene s({k});
  takeCourier(s);
  // Set by hand as if the target car had already been placed, so the step follows car 6001 instead
  // of making one.
  s.job()->spawned = true;
  s.job()->car = 6001;
  city::carView car;
  car.ID = 6001;
  car.State.X = 12;
  car.State.Durability = 100;
  city::world w = s.view(0, 0);
  w.cars.push_back(car);
  s.step(w);
  // The target moves from the address at x = 10 to the car at x = 12, and the move is sent to the
  // player.
  EXPECT_EQ(s.job()->tx, 12);
  EXPECT_EQ(s.heard().size(), 1u);
  s.step(w);
  EXPECT_TRUE(s.heard().empty()) << "a target that did not move is not sent again";
  w.cars[0].State.X = 14;
  w.cars[0].Wreck = true;
  // The view was edited after a step had used it, so it is told of the change before the next step
  // reads it.
  w.changed();
  s.step(w);
  // The wreck alone ends the job: the player is still 14 blocks away from it.
  EXPECT_FALSE(s.job());
}

TEST(WorkCap, HourlyCapAndMaxMint) {
  struct tc {
    const char* name;
    std::int64_t perHour, maxMint;
    // Offsets from the start tick, in rising order, since the grants of one case build on each
    // other.
    std::vector<std::pair<std::uint32_t, std::int64_t>> pays;  // tick offset, amount asked
    std::vector<std::int64_t> want;
  };
  const std::uint32_t hour = 3600 * 30;
  // The cap is a window that slides. After 600 and 400 nothing is left at tick 20; at exactly one
  // hour the 600 leaves the window, and ten ticks later the 400 does. In the second case the 400
  // of tick 10 still counts at hour + 5, so 700 is cut to 600. A 0 for either limit switches it
  // off, and a negative amount grants 0 without making room.
  const tc cases[] = {
      {"cap, and each grant frees an hour later",
       1000,
       0,
       {{0, 600}, {10, 600}, {20, 600}, {hour, 600}, {hour + 10, 600}},
       {600, 400, 0, 600, 400}},
      {"the second still counts", 1000, 0, {{0, 600}, {10, 400}, {hour + 5, 700}}, {600, 400, 600}},
      {"max mint", 0, 250, {{0, 600}, {1, 100}}, {250, 100}},
      {"negative", 1000, 0, {{0, -5}, {1, 1000}}, {0, 1000}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s;
    s.fx.srv->eco.WorkPerHour = c.perHour;
    s.fx.srv->eco.MaxMint = c.maxMint;
    const std::uint32_t t0 = s.fx.srv->tick;
    std::vector<std::int64_t> got;
    for (auto [at, amount] : c.pays) {
      s.fx.srv->tick = t0 + at;
      // Returns what was granted, which may be less than was asked, and counts that amount against
      // the hour.
      got.push_back(s.fx.srv->workPay("ann", "courier", amount));
    }
    EXPECT_EQ(got, c.want);
  }
  scene s;
  // Without an hourly cap the answer is a very large number instead of a special value, so callers
  // can take the minimum as usual.
  EXPECT_EQ(s.fx.srv->workLeft("ann"), std::int64_t{1} << 40);
  s.fx.srv->logWork(2, 1800);
  EXPECT_FALSE(s.fx.logged("msg=work")) << "no line without work pay";
  s.fx.srv->workPay("ann", "courier", 100);
  s.fx.srv->workPay("bob", "taxi", 50);
  // 1800 ticks are 60 seconds. 150 earned by 2 players in a minute is 75 each, or 75 × 60 = 4500
  // per player and hour.
  s.fx.srv->logWork(2, 1800);
  EXPECT_TRUE(s.fx.logged("msg=work players=2 seconds=60 courier=100 taxi=50 total=150 per_player_hour=4500"))
      << s.fx.sink->text();
  // Writing the line empties the totals, so the next report starts from zero.
  EXPECT_TRUE(s.fx.srv->jobRun.workKinds.empty());
}

TEST(WorkCap, ACappedJobSaysSo) {
  scene s;
  // Less than the courier's 13, so the pay is cut to 5 and the notice gives the reason for the
  // smaller sum.
  s.fx.srv->eco.WorkPerHour = 5;
  takeCourier(s);
  s.step(s.view(10, 0));
  s.settle();
  EXPECT_EQ(s.notices(), (std::vector<std::string>{"", "Done! Pay $5 — enough work for this hour"}));
}

// The step's text starts with its kind, so a test can tell from the message which step is active.
// Wanted matters to the escape step, the distances to the one that looks for an address.
city::Tutorial tutorialOf(std::vector<std::string> kinds, std::int64_t reward = 100) {
  city::Tutorial t;
  t.Reward = reward;
  for (auto& k : kinds)
    t.Steps.push_back({.Kind = k, .Text = k + " {address}", .MinDist = 5, .MaxDist = 50, .Wanted = 2});
  return t;
}

TEST(Tutorial, EachStepAndOneReward) {
  scene s({courier()}, tutorialOf({"drive_to", "punch", "rob", "enter_car", "escape", "other"}));
  // Set after the scene's own welcome, so the tutorial begun there had no such address to use.
  // That is one reason to start it again below.
  s.fx.srv->places.Addresses = {{10, 0, "a"}};
  ASSERT_TRUE(s.job()) << "an on-foot player who has not learned the game gets the tutorial";
  EXPECT_EQ(s.job()->step, 0) << "taken by the jobs step of the welcome's tick";
  s.fx.srv->startTutorial(s.ann.ss);  // again, measured from where this test puts the player
  // Step -1 means started but not yet on a first step; the next jobs step moves it to 0 and
  // measures from where the player then stands.
  EXPECT_EQ(s.job()->step, -1);
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& j : s.heard()) out.push_back(j.active() ? j.text() : "notice: " + j.notice());
    return out;
  };
  s.step(s.view(0, 0));
  EXPECT_EQ(texts(), std::vector<std::string>{"drive_to a"});
  // x = 9 is 1 from the address, inside the radius of 4, so the step is done and the next one is
  // sent in the same tick.
  s.step(s.view(9, 0));
  // A step without a target has no address to fill in, so the placeholder stays as written.
  EXPECT_EQ(texts(), std::vector<std::string>{"punch {address}"});
  s.step(s.view(9, 0));
  EXPECT_TRUE(texts().empty());
  // Hitting a police officer counts as the punch; the step does not ask for one certain crime.
  s.fx.srv->crimes.push_back({s.me().avatar, "attack_police", 0, 0, 0});
  s.step(s.view(9, 0));
  // The same list is read again in the next step, so it is emptied by hand to keep an old crime
  // from meeting a later goal.
  s.fx.srv->crimes.clear();
  EXPECT_EQ(texts(), std::vector<std::string>{"rob {address}"});
  s.fx.srv->crimes.push_back({s.me().avatar, "rob", 0, 0, 0});
  s.step(s.view(9, 0));
  s.fx.srv->crimes.clear();
  EXPECT_EQ(texts(), std::vector<std::string>{"enter_car {address}"});
  // Just the session's flag is changed; the goal looks at it and needs no car in the view.
  s.me().onFoot = false;
  s.step(s.view(9, 0));
  EXPECT_EQ(texts(), std::vector<std::string>{"escape {address}"});
  // Starting the escape step raises the wanted level itself, so there is something to escape from.
  EXPECT_GT(s.me().wanted.level, 0);
  // An arrest starts the step over instead of ending the tutorial: the player has to be wanted
  // anew, and then lose the level, before it counts as escaped.
  s.me().arrestedAt = 5;
  s.step(s.view(9, 0));
  const auto arrested = s.heard();
  ASSERT_EQ(arrested.size(), 1u);
  EXPECT_EQ(arrested[0].notice(), "You were arrested — try again");
  s.me().wanted = {};
  s.step(s.view(9, 0));  // the level fell after the arrest: not yet armed since
  s.me().wanted.level = 1;
  s.step(s.view(9, 0));
  s.me().wanted.level = 0;
  s.step(s.view(9, 0));
  EXPECT_EQ(texts(), std::vector<std::string>{"other {address}"});
  const std::int64_t before = s.cash();
  // A kind with no goal of its own is done one step after it was shown.
  s.step(s.view(9, 0));
  EXPECT_FALSE(s.job());
  EXPECT_TRUE(texts().empty()) << "the reward notice waits for the bank";
  s.settle();
  const std::string done = "notice: Tutorial done! Reward $100 (once). Work: post offices — courier, phones — gangs";
  EXPECT_EQ(texts(), std::vector<std::string>{done});
  EXPECT_EQ(s.cash(), before + 100);
  EXPECT_TRUE(s.me().learned);
  // Finished again: the notice, not the money.
  s.fx.srv->tutorial = tutorialOf({"other"});
  // The first step below shows the text, the second finishes it. The reward was booked once for
  // this player, so the bank does not pay again, yet the same notice is sent.
  s.fx.srv->startTutorial(s.ann.ss);
  s.step(s.view(9, 0));
  s.step(s.view(9, 0));
  s.settle();
  EXPECT_EQ(texts(), (std::vector<std::string>{"other {address}", done}));
  EXPECT_EQ(s.cash(), before + 100);
}

TEST(Tutorial, CancelSkipsAndANothingRewardStillBooksItsKey) {
  {
    scene s({}, tutorialOf({"punch"}));
    // The cancel arrives before the first step is shown, so no text is sent, just the notice. The
    // skip is booked at the bank under a key of its own.
    s.step(s.view(0, 0), {s.me().avatar});  // at step -1
    EXPECT_FALSE(s.job());
    EXPECT_EQ(s.notices(), std::vector<std::string>{"Tutorial skipped"});
    s.settle();
    EXPECT_TRUE(*s.fx.srv->bank->Done(ledger::Context(), "tutorial-skip:" + s.me().player));
  }
  scene s({}, tutorialOf({"other"}, 0));
  s.step(s.view(0, 0));
  s.step(s.view(0, 0));
  s.settle();
  EXPECT_TRUE(*s.fx.srv->bank->Done(ledger::Context(), "tutorial:" + s.me().player));
  // With a reward of 0 the entry still leaves one unit in the system account, so the key exists
  // and the tutorial counts as done.
  EXPECT_EQ(*s.fx.srv->bank->Balance(ledger::Context(), "sys:tutorial"), 1);
}

// The generated small city, without NPC rounds: the scenes hold only what a test makes.
fixture roadCity() {
  const std::string dir = mapgen::fixture::smallCity("city-jobs");
  // Zero switches the NPC rounds off, so the cars found in the inboxes are those a test asked for.
  // The map and the road graph are loaded from one directory and therefore match.
  return fixture([](city::Config& c) { c.Traffic.EveryTicks = 0; }, {}, mapdata::Load(dir).value(),
                 traffic::Load(dir).value());
}

// The cars waiting in the zones' inboxes.
std::vector<const city::Car*> queuedCars(const fixture& fx) {
  // New cars wait as commands until a zone takes them in. The pointers are borrowed from the
  // inboxes, so they must not be kept across a tick.
  std::vector<const city::Car*> out;
  for (const city::Zone& z : fx.srv->zones)
    for (const city::command& c : z.inbox)
      if (c.add) out.push_back(c.add.get());
  return out;
}

TEST(JobText, DollarsAndOnePassFillIn) {
  struct tc {
    double v;
    std::int64_t want;
  };
  // Halves round away from zero on both sides. NaN, the infinity and values beyond a 64-bit
  // integer give 0 instead of an undefined conversion; 9.2e18 still fits.
  for (const tc& c : {tc{2.5, 3}, tc{-2.5, -3}, tc{2.49, 2}, tc{std::nan(""), 0}, tc{1e300, 0}, tc{-1e19, 0},
                      tc{INFINITY, 0}, tc{9.2e18, 9200000000000000000}}) {
    EXPECT_EQ(city::dollars(c.v), c.want) << c.v;
  }
  // {a} becomes {b}, which is not filled in a second time. The unknown {c} and the unclosed {a
  // stay as they are.
  const std::pair<std::string_view, std::string_view> with[] = {{"{a}", "{b}"}, {"{b}", "B"}};
  EXPECT_EQ(city::fillIn("{a}-{b}-{c}-{a", with), "{b}-B-{c}-{a");
}

TEST(JobRecords, TheSnapshotShowsTheWantedLevelAndWorkFollowsStats) {
  scene s;
  // 258 is 256 + 2, so the snapshot's field shows 2.
  s.me().wanted.level = 258;  // the low 8 bits
  // A snapshot does not leave on each tick, so several ticks run before the last one is read.
  for (int i = 0; i < 6; ++i) {
    s.fx.clock.advance(std::chrono::milliseconds(34));
    s.fx.tick();
  }
  const auto got = s.ann.listen(s.fx.now());
  ASSERT_FALSE(got.snapshots.empty());
  EXPECT_EQ(got.snapshots.back().Own.Wanted, 2);
  s.fx.srv->workPay("ann", "courier", 70);
  city::Report r;
  r.Players = 1;
  r.Ticks = 300;
  s.fx.srv->logReport(r);
  const std::string text = s.fx.sink->text();
  const auto stats = text.find("msg=stats"), work = text.find("msg=work players=1 seconds=10 courier=70 total=70");
  ASSERT_NE(work, std::string::npos) << text;
  // Were the stats line absent, find would give npos, the largest value, and this comparison would
  // fail as well.
  EXPECT_LT(stats, work);
}

TEST(StreetSpots, NearestSpotsAndTheCarsMadeThere) {
  fixture fx = roadCity();
  city::Server& srv = *fx.srv;
  // A point on the middle of a long lane away from the map's edge.
  const traffic::Edge* lane = nullptr;
  // Takes the longest ground-level lane that is no dead end. Its middle is then more than 10
  // blocks from either end, which leaves room for the spots searched below.
  for (const traffic::Edge& e : srv.graph.Edges)
    if (e.Level == 0 && !e.DeadEnd && e.LaneLength() > 20 && (lane == nullptr || e.LaneLength() > lane->LaneLength()))
      lane = &e;
  ASSERT_NE(lane, nullptr);
  const traffic::PointDir mid = lane->PointAt(lane->LaneLength() / 2);

  auto spot = srv.nearestOnStreet(mid.X, mid.Y, false);
  ASSERT_TRUE(spot);
  // A spot is an edge index and a distance along that edge; it is turned back into a point to be
  // compared.
  const traffic::PointDir at = srv.graph.Edges[static_cast<std::size_t>(spot->edge)].PointAt(spot->at);
  EXPECT_LT(std::hypot(at.X - mid.X, at.Y - mid.Y), 0.75) << "within half a block step of the point";
  EXPECT_FALSE(srv.nearestOnStreet(-100, -100, true)) << "nothing within 12 blocks";
  // With -1 as the first argument there is nothing to walk along, and the answer is the start, 0.
  EXPECT_EQ(srv.nearestAt(
                -1, [](double) { return city::Point{}; }, 0, 0),
            0);

  // Returns the new car's ID, with 0 for no car, as at the point far off the map.
  const std::uint32_t target = srv.spawnTargetCar(mid.X, mid.Y);
  ASSERT_NE(target, 0u);
  EXPECT_EQ(srv.spawnTargetCar(-100, -100), 0u);
  auto parked = srv.parkCar(srv.vehicles.PlayerDefault, mid.X, mid.Y, 30, [](city::Car& c) { c.Training = true; });
  ASSERT_TRUE(parked);
  EXPECT_FALSE(srv.parkCar(srv.vehicles.PlayerDefault, -100, -100, 5));
  // A model index outside the list is refused even where there is room to park.
  EXPECT_FALSE(srv.parkCar(-1, mid.X, mid.Y, 30));
  const auto cars = queuedCars(fx);
  // Two of the four calls made after the spot search succeeded, so two cars wait; a refused call
  // must leave nothing in an inbox.
  ASSERT_EQ(cars.size(), 2u);
  for (const city::Car* c : cars) {
    EXPECT_TRUE(c->Parked);
    EXPECT_TRUE(srv.npcs.parked.contains(c->ID));
    // A car is entered in the server's tables as soon as it is made, before its zone has taken it
    // in, and under the zone its x falls in.
    EXPECT_EQ(srv.entZone.at(c->ID), srv.zoneOf(c->State.X));
    EXPECT_EQ(c->State.Durability, srv.vehicles.Models[static_cast<std::size_t>(c->Model)].Durability);
  }
  for (const city::Car* c : cars) {
    if (c->ID == target) {
      EXPECT_LE(std::hypot(c->State.X - mid.X, c->State.Y - mid.Y), 12);
      EXPECT_FALSE(c->Training);
    } else {
      EXPECT_EQ(c->ID, *parked);
      EXPECT_TRUE(c->Training) << "prep is applied before the car is queued";
    }
  }
}

TEST(StreetSpots, RivalsNobodyMadeMoveTheTargetOnce) {
  fixture fx = roadCity();
  city::Server& srv = *fx.srv;
  srv.gangs.List = {{"dockers", gang("Dockers", "vipers")}, {"vipers", gang("Vipers")}};
  const traffic::Edge& e = srv.graph.Edges[0];
  const traffic::PointDir p = e.WalkAt(e.WalkLength() / 2);
  city::job j;
  j.gang = "dockers";
  // One block beside the walkway, so the search finds a spot close by and the target has somewhere
  // to move.
  j.tx = p.X + 1;
  j.ty = p.Y;
  j.left = 2;
  // A raised stamp is what gets the job sent again, so the test reads it to see whether a move is
  // announced.
  j.sentStamp = 1;
  EXPECT_FALSE(srv.spawnRivals(nullptr, j)) << "no gang groups in this server";
  EXPECT_EQ(j.sentStamp, 2);
  const double tx = j.tx, ty = j.ty;
  EXPECT_LT(std::hypot(tx - p.X - 1, ty - p.Y), 12);
  // The first failure has already moved the target, so a further one leaves the stamp at 2 and the
  // player is not sent the job each time.
  EXPECT_FALSE(srv.spawnRivals(nullptr, j));
  EXPECT_EQ(j.sentStamp, 2) << "tried again, but not resent";
  j.gang = "vipers";  // a gang without an enemy: nothing placed, nothing moved
  // Clears the mark of the earlier move, so the unchanged stamp below can come just from the
  // missing enemy.
  j.moved = false;
  EXPECT_FALSE(srv.spawnRivals(nullptr, j));
  EXPECT_EQ(j.sentStamp, 2);
}

}  // namespace
