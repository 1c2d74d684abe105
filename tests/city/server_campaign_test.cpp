// The offline campaign in process: the stored step read at join, the mission offered at its
// gang's phone, pay and progress booked in one entry, the after lines and the ending, and a
// record changed behind the server's back.
#include <gtest/gtest.h>

#include "city/campaign.h"
#include "city/server.h"
#include "city/server_fixture.h"
#include "city/temp_file.h"

namespace {

using servertest::client;
using servertest::fixture;

// The job's distances are measured against the scene: with no Bonus set, a finished courier job or
// mission pays just PayBase, so the cash checks below expect exactly 100 for each paid mission.
city::JobKind courier(std::string id) {
  city::JobKind k;
  k.ID = std::move(id);
  k.Giver = "post";
  k.MinDist = 5;
  k.MaxDist = 100;
  k.TimeBase = 50;
  k.PayBase = 100;
  k.Text = "Take it to {address}.";
  k.Goal = "deliver";
  return k;
}

// Mission i carries its index in its job ID, briefing and after line, so a test can tell from a
// message or a job which one it got. The gangs stand in the same order as phoneGang in scene,
// which puts the phone of mission i at x = 100 * i.
city::Campaign story() {
  city::Campaign c;
  const char* gangs[] = {"dockers", "hawks", "vipers"};
  for (int i = 0; i < 3; ++i) {
    city::Mission m;
    m.Gang = gangs[i];
    m.Briefing = {"brief " + std::to_string(i)};
    m.Job = courier("story" + std::to_string(i));
    m.After = {"after " + std::to_string(i)};
    c.Missions.push_back(m);
  }
  c.Ending = {"the end", "really"};
  return c;
}

// A bank whose record reads fail while failReads is set.
struct flakyBank : city::LocalBank {
  bool failReads = false;
  // Only reads are made to fail; Apply is inherited unchanged, so a test can still write a record
  // while the server cannot read it.
  base::Result<std::string> Record(const ledger::Context& ctx, std::string_view name) override {
    if (failReads) return base::fail(base::Error("bank down"));
    return city::LocalBank::Record(ctx, name);
  }
};

// Sets the stored record of player from prev to value, as another server would.
void store(city::Bank& b, const std::string& player, const std::string& prev, const std::string& value) {
  // The entry has no postings, just one record change that names the value it replaces. If prev is
  // not what the bank holds, the entry is refused, and the assertion reports it.
  ledger::Entry e{city::key("t"), "test", {}, {{city::campaignKey(player), prev, value}}};
  ASSERT_TRUE(b.Apply(ledger::Context(), e).has_value());
}

// One player on foot in campaign play; the phones of the three gangs lie along the x axis,
// each with an address 10 blocks north of it.
struct scene {
  fixture fx;
  client ann;
  std::vector<kiv::city::CityReliable> joined;  // what the client heard up to the first jobs step
  // The order matters: the record is read at join, so the rules, places, stored value and the
  // setup callback must all be in place before the client opens. setup runs after the defaults, so
  // it can override them.
  explicit scene(const std::string& stored = "", std::shared_ptr<city::LocalBank> bank = nullptr,
                 bool withCampaign = true, const std::function<void(city::Server&)>& setup = {})
      : fx({}, {}, servertest::roadMap(), {}, std::move(bank)) {
    city::Server& s = *fx.srv;
    s.jobs.GiverRadius = 3;
    // Each address lies 10 blocks from its phone, beyond both this radius and GiverRadius, so
    // taking a mission and finishing it need two separate steps.
    s.jobs.TargetRadius = 4;
    s.jobs.TargetMaxSpeed = 2.5;
    s.jobs.GiverCooldown = 8;
    s.jobs.Jobs = {courier("courier")};
    if (withCampaign) s.campaignRules = story();
    s.places.Phones = {{0, 0}, {100, 0}, {200, 0}};
    s.phoneGang = {"dockers", "hawks", "vipers"};
    s.places.Addresses = {{0, 10, "a0"}, {100, 10, "a1"}, {200, 10, "a2"}};
    if (!stored.empty()) store(*s.bank, "local-ann", "", stored);
    if (setup) setup(s);
    ann = fx.open();
    fx.tick();
    auto h = servertest::hello("ann");
    h.set_on_foot(true);
    h.set_campaign(true);
    // The hello is handled in the next tick, which queues the bank work; the pump runs that work,
    // and the tick after it takes the results and welcomes the player.
    fx.sendHello(ann, h);
    fx.tick();
    fx.pump();
    fx.tick();
    EXPECT_TRUE(ann.ss->welcomed && ann.ss->onFoot);
    s.tick = 1000;
    joined = ann.listen(fx.now()).reliable;
  }
  city::session& me() { return *ann.ss; }
  // Builds a world holding nothing but the player's avatar at (x, y), so a test places the player
  // directly instead of walking the simulated body there.
  city::world view(double x, double y) {
    city::world w;
    city::personView p;
    p.ID = ann.ss->avatar;
    p.State.X = x;
    p.State.Y = y;
    w.foot.push_back(p);
    return w;
  }
  // Runs the jobs step alone on the made-up view. The tick is advanced by hand because cooldowns
  // are compared with it.
  void step(double x, double y) {
    fx.srv->jobsTick(view(x, y), {});
    ++fx.srv->tick;
  }
  // Runs the queued bank work and hands its completions straight to the server. A full fx.tick()
  // would also run the jobs step from the avatar's real position and advance the tick.
  void settle() {
    fx.pump();
    while (auto ev = fx.srv->events.tryPop()) fx.srv->handle(fx.now(), *ev);
  }
  // Takes the messages that arrived since the last call, so a bare heard() serves to discard older
  // ones. campaigns() without arguments drains them too, dropping every other kind of message.
  std::vector<kiv::city::CityReliable> heard() { return ann.listen(fx.now()).reliable; }
  std::vector<kiv::city::CityCampaign> campaigns(const std::vector<kiv::city::CityReliable>& ms) {
    std::vector<kiv::city::CityCampaign> out;
    for (const auto& m : ms)
      if (m.has_campaign()) out.push_back(m.campaign());
    return out;
  }
  std::vector<kiv::city::CityCampaign> campaigns() { return campaigns(heard()); }
  std::optional<city::job>& job() { return ann.ss->jobs.job; }
  std::int64_t cash() { return *fx.srv->bank->Balance(ledger::Context(), ledger::Cash("local-ann")); }
  std::string stored() { return *fx.srv->bank->Record(ledger::Context(), city::campaignKey("local-ann")); }
  // Takes the mission at the phone of mission i and walks to its target; the entry is queued.
  void finish(int i) {
    // Mission i must be the player's current step and no cooldown may be running, or no job is
    // given here. A failed assertion leaves only this helper, not the calling test.
    step(100.0 * i, 0);
    ASSERT_TRUE(job());
    ASSERT_TRUE(job()->story);
    step(100.0 * i, 10);
    ASSERT_FALSE(job());
  }
};

// The iterators do not convert to std::string, so the braces build the vector from the range
// rather than from two elements.
std::vector<std::string> lines(const kiv::city::CityCampaign& c) { return {c.lines().begin(), c.lines().end()}; }

TEST(Campaign, TheStoredStepChoosesTheMission) {
  struct tc {
    const char* name;
    std::string stored;
    std::int64_t step;
    bool ended;
  };
  // Steps count from 0, so with three missions step 2 is the last one and step 3 means that none
  // is left.
  const tc cases[] = {
      {"nothing stored: the first", "", 0, false},
      {"step 2 of three: the third", R"({"step":2})", 2, false},
      {"step 3 of three: ended", R"({"step":3})", 3, true},
      {"an unreadable record: the first", "not json", 0, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    scene s(c.stored);
    EXPECT_TRUE(s.me().camp.campaign);
    EXPECT_EQ(s.me().camp.campStep, c.step);
    // The text is kept exactly as stored, even when it cannot be parsed, because the next progress
    // entry must name it as the value it replaces.
    EXPECT_EQ(s.me().camp.campRaw, c.stored);
    // The post is far from every phone, so the first step below can only offer a mission and the
    // ordinary courier waits for the player to go to (500, 500).
    s.fx.srv->places.Post = {{500, 500}};
    s.step(100.0 * static_cast<double>(c.step), 0);
    // The first tick after the welcome tells where the mission is; after the last one
    // nothing is sent.
    auto got = s.campaigns(s.joined);
    ASSERT_EQ(got.size(), c.ended ? 0u : 1u);
    if (c.ended) {
      EXPECT_FALSE(s.job());
      // Ordinary givers still offer work.
      s.step(500, 500);
      ASSERT_TRUE(s.job());
      EXPECT_FALSE(s.job()->story);
      continue;
    }
    EXPECT_EQ(got[0].step(), c.step);
    EXPECT_EQ(got[0].total(), 3u);
    EXPECT_FALSE(got[0].ended());
    EXPECT_TRUE(got[0].has_target());
    EXPECT_EQ(got[0].x(), 100.0 * static_cast<double>(c.step));
    EXPECT_EQ(got[0].gang(), s.fx.srv->phoneGang[static_cast<std::size_t>(c.step)]);
    EXPECT_TRUE(got[0].lines().empty());
    // Standing at the phone brings a second message, now with the briefing; the one from the join
    // only pointed at the place and had no lines.
    got = s.campaigns();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(lines(got[0]), std::vector<std::string>{"brief " + std::to_string(c.step)});
    ASSERT_TRUE(s.job());
    EXPECT_TRUE(s.job()->story);
    EXPECT_EQ(s.job()->kind->ID, "story" + std::to_string(c.step));
  }
}

TEST(Campaign, HostileAndWantedPlayersStillGetTheMission) {
  scene s(R"({"step":1})");
  city::Server& srv = *s.fx.srv;
  // Both obstacles are set at once: respect of -500 is far below the Hostile mark of -100, and the
  // job is marked Legal while the player is wanted at level 2. The mission at the phone of hawks
  // is given all the same.
  srv.gangs.List["hawks"].Name = "Red Hawks";
  srv.gangs.Respect.Hostile = -100;
  s.me().respect["hawks"] = -500;
  srv.campaignRules->Missions[1].Job.Legal = true;
  s.me().wanted.level = 2;
  s.step(100, 0);
  ASSERT_TRUE(s.job());
  EXPECT_TRUE(s.job()->story);
}

TEST(Campaign, OutOfReachOrdinaryWorkGoesOn) {
  scene s;
  // The nearest phones are about 70.7 blocks away against a GiverRadius of 3, so a waiting mission
  // does not keep the post from giving its own job.
  s.fx.srv->places.Post = {{50, 50}};
  s.step(50, 50);
  ASSERT_TRUE(s.job());
  EXPECT_FALSE(s.job()->story);
}

TEST(Campaign, ThePaidLastMissionSendsItsAfterLinesThenTheEnding) {
  scene s(R"({"step":2})");
  const std::int64_t before = s.cash();
  s.finish(2);
  // Drops the briefing, so that the messages read after settle() come from the booking alone.
  s.heard();
  // While the entry is in flight nothing more is offered, and nothing moves.
  s.step(200, 0);
  EXPECT_FALSE(s.job());
  EXPECT_EQ(s.me().camp.campStep, 2);
  s.settle();
  auto got = s.campaigns();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].step(), 3u);
  EXPECT_TRUE(got[0].ended());
  EXPECT_FALSE(got[0].has_target());
  EXPECT_EQ(lines(got[0]), (std::vector<std::string>{"after 2", "the end", "really"}));
  EXPECT_EQ(s.stored(), R"({"step":3})");
  EXPECT_EQ(s.me().camp.campRaw, R"({"step":3})");
  EXPECT_EQ(s.cash(), before + 100);
}

TEST(Campaign, AStepThatMovedElsewherePaysNothingAndIsReadAgain) {
  scene s;
  const std::int64_t before = s.cash();
  // The session joined with an empty record and takes mission 0 on that basis. Its entry will name
  // "" as the old value, which no longer matches once the record is changed below, so the pay of
  // 100 is refused with the progress.
  s.step(0, 0);
  ASSERT_TRUE(s.job());
  // Another server of the same journal booked the first mission meanwhile.
  store(*s.fx.srv->bank, "local-ann", "", R"({"step":1})");
  s.step(0, 10);
  s.settle();
  EXPECT_EQ(s.cash(), before) << "pay and progress are one entry";
  EXPECT_EQ(s.me().camp.campStep, 0);
  EXPECT_EQ(s.me().camp.campRaw, "") << "the old value is kept until the record is read";
  EXPECT_TRUE(s.fx.logged("save campaign"));
  // The next offer turn reads the record; the first mission is not given again.
  s.fx.srv->tick += 8 * 30;
  s.heard();
  // No phone is near (50, 50); the step is needed only to queue the read, and settle() then brings
  // in step 1. The next step announces the new target at x = 100.
  s.step(50, 50);
  EXPECT_FALSE(s.job());
  s.settle();
  EXPECT_EQ(s.me().camp.campStep, 1);
  EXPECT_EQ(s.me().camp.campRaw, R"({"step":1})");
  s.step(50, 50);
  auto got = s.campaigns();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().x(), 100);
  // The second mission then saves over the value read.
  s.finish(1);
  s.settle();
  EXPECT_EQ(s.stored(), R"({"step":2})");
  // Only the second mission was paid here; the first was booked by the other write, which carried
  // no money.
  EXPECT_EQ(s.cash(), before + 100);
}

TEST(Campaign, AFailedReadAtJoinIsReadAgainBeforeTheFirstOffer) {
  // The test keeps its own pointer to the bank so it can switch the failure off after the server
  // has taken it.
  auto bank = std::make_shared<flakyBank>();
  bank->failReads = true;
  scene s("", bank);
  EXPECT_TRUE(s.fx.logged("read campaign"));
  store(*bank, "local-ann", "", R"({"step":1})");
  s.step(0, 0);  // the read fails again: a cooldown, and no mission meanwhile
  s.settle();
  EXPECT_FALSE(s.job());
  // Reads work from here on, but the failed attempt started a cooldown, so this step does not read
  // and the step stays 0.
  bank->failReads = false;
  s.step(50, 50);
  s.settle();
  EXPECT_EQ(s.me().camp.campStep, 0) << "tried again only after the cooldown";
  s.fx.srv->tick += 8 * 30;
  s.step(50, 50);
  s.settle();
  EXPECT_EQ(s.me().camp.campStep, 1);
  s.step(100, 0);
  ASSERT_TRUE(s.job());
  EXPECT_EQ(s.job()->kind->ID, "story1");
}

TEST(Campaign, MissionsThatCannotStart) {
  {
    SCOPED_TRACE("a gang without a phone: told once");
    // The mission's gang, dockers, gets no phone. This has to go through setup because the message
    // about the mission is sent during the join and ends up in joined.
    scene s("", nullptr, true, [](city::Server& srv) { srv.phoneGang = {"hawks", "hawks", "vipers"}; });
    for (int i = 0; i < 5; ++i) s.step(0, 0);
    EXPECT_TRUE(s.campaigns().empty());
    auto got = s.campaigns(s.joined);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].has_target());
    EXPECT_FALSE(s.job());
  }
  {
    SCOPED_TRACE("a goal the server cannot run: nothing, and a cooldown");
    scene s;
    s.fx.srv->campaignRules->Missions[0].Job.Goal = "burgle";
    // The post shares the spot with the phone, so an ordinary job is in reach too, and its absence
    // on the second step shows that the cooldown covers every giver.
    s.fx.srv->places.Post = {{0, 0}};
    s.step(0, 0);
    EXPECT_FALSE(s.job());
    EXPECT_TRUE(s.campaigns().empty()) << "no briefing";
    EXPECT_GT(s.me().jobs.jobCooldown, s.fx.srv->tick);
    s.step(0, 0);
    EXPECT_FALSE(s.job()) << "the cooldown holds the ordinary post too";
  }
  {
    SCOPED_TRACE("no campaign on the server: a normal join");
    // The client still asks for campaign play in its hello; without rules on the server the wish
    // is dropped and the join goes on.
    scene s("", nullptr, false);
    EXPECT_FALSE(s.me().camp.campaign);
    s.step(0, 0);
    EXPECT_TRUE(s.campaigns().empty());
  }
}

TEST(LoadCampaign, TheBundledFileAndTheErrors) {
  auto bundled = city::LoadCampaign(servertest::data("campaign.json"));
  ASSERT_TRUE(bundled.has_value()) << bundled.error().text();
  EXPECT_EQ(bundled->Missions.size(), 3u);
  EXPECT_FALSE(bundled->Ending.empty());
  struct tc {
    const char* name;
    const char* text;  // null: no file
    std::string want;
  };
  // Each failing stage has its own prefix: reading, parsing, then checking the content. Only the
  // prefix is compared, since the rest may come from the system or the parser.
  const tc cases[] = {
      {"missing", nullptr, "read campaign: "},
      {"not json", "{", "parse campaign: "},
      {"no missions", R"({"ending":["x"]})", "campaign: no missions"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing file is a path next to a temp file that does exist, so the read fails on the
    // file itself and not on its directory.
    const std::string path =
        c.text != nullptr ? citytest::writeTemp("campaign.json", c.text) : citytest::writeTemp("x", "") + ".absent";
    auto r = city::LoadCampaign(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
}

}  // namespace
