// A seeded soak of the jobs on the manual clock: 200 players on foot take courier jobs at post
// offices and package jobs at phones for ten simulated minutes and walk them to their targets,
// while the money queue is forced full in bursts. Afterwards every payment is booked once: the
// "Done! Pay $N" amounts each player saw are its job entries, nobody earned beyond the hourly
// cap, and the "work" lines add up to the same total.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>

#include "city/server.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

constexpr int players = 200;
constexpr int tickRate = 30;
constexpr int minutes = 10;
constexpr std::int64_t perHour = 300;

city::JobKind kind(const std::string& id, const std::string& giver) {
  city::JobKind k;
  k.ID = id;
  k.Giver = giver;
  k.MinDist = 10;
  k.MaxDist = 60;
  k.TimeBase = 20;
  k.TimePerBlock = 0.6;
  k.PayBase = 20;
  k.PayPerBlock = 1;
  k.Text = "To {address}";
  k.Goal = "deliver";
  return k;
}

// Counts the job entries that took effect, per key, and their pay per player.
struct countingBank : city::LocalBank {
  std::map<std::string, int> applied;        // key -> times it took effect
  std::map<std::string, std::int64_t> paid;  // account -> job pay
  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    const bool had = *Store->Has(ctx, e.Key);
    auto r = city::LocalBank::Apply(ctx, e);
    if (r && !had && e.Key.starts_with("job:")) {
      ++applied[e.Key];
      for (const auto& p : e.Postings) paid[p.Account] += p.Amount;
    }
    return r;
  }
};

struct bot {
  client c;
  double x = 0, y = 0, speed = 2;
  std::size_t giver = 0;  // index into the giver points
  std::int64_t seen = 0;  // dollars of the "Done!" notices
  int paid = 0;           // "Done!" notices with dollars
};

TEST(JobsSoak, EveryPaymentOnceUnderTheCap) {
  auto bank = std::make_shared<countingBank>();
  fixture fx(
      [](city::Config& c) {
        c.MaxPlayers = players;
        c.Traffic.EveryTicks = 0;  // no NPCs: the jobs step runs on views of its own
      },
      {}, servertest::roadMap(), {}, bank);
  ASSERT_EQ(fx.srv->cfg.TickRate, tickRate);
  city::Server& srv = *fx.srv;
  srv.jobs.GiverRadius = 3;
  srv.jobs.TargetRadius = 4;
  srv.jobs.TargetMaxSpeed = 2.5;
  srv.jobs.GiverCooldown = 2;
  srv.jobs.Jobs = {kind("courier", "post"), kind("package", "phones")};
  srv.eco.WorkPerHour = perHour;
  srv.places.Post = {{20, 20}, {100, 20}, {20, 100}, {100, 100}};
  srv.places.Phones = {{60, 20}, {60, 100}, {20, 60}, {100, 60}};
  srv.places.Addresses.clear();
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) srv.places.Addresses.push_back({5.0 + 10 * i, 5.0 + 10 * j, "a"});
  std::vector<city::Point> points = srv.places.Post;
  points.insert(points.end(), srv.places.Phones.begin(), srv.places.Phones.end());

  std::vector<bot> bots(players);
  for (int i = 0; i < players; ++i) {
    bots[i].c = fx.open();
  }
  fx.tick();
  for (int i = 0; i < players; ++i) {
    auto h = servertest::hello("p" + std::to_string(i));
    h.set_on_foot(true);
    fx.sendHello(bots[i].c, h);
  }
  auto allIn = [&] {
    for (const bot& b : bots)
      if (!b.c.ss->welcomed) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !allIn(); ++i) {
    fx.clock.advance(std::chrono::milliseconds(34));
    fx.tick();
    fx.pump();
    if (i % 10 == 0)
      for (bot& b : bots) {
        b.c.listen(fx.now());
        fx.send(b.c);
      }
  }
  base::Pcg rng(17, 4);
  for (int i = 0; i < players; ++i) {
    ASSERT_TRUE(bots[i].c.ss->welcomed) << i;
    bots[i].giver = static_cast<std::size_t>(rng.intn(static_cast<std::int64_t>(points.size())));
    bots[i].x = points[bots[i].giver].X;
    bots[i].y = points[bots[i].giver].Y;
    bots[i].speed = 0.8 + 1.6 * rng.uniform();  // the slowest are often too late
    bots[i].c.listen(fx.now());
  }

  const std::regex done("Done! Pay \\$(\\d+)");
  auto listen = [&] {
    for (bot& b : bots) {
      for (const auto& m : b.c.listen(fx.now()).reliable) {
        std::smatch got;
        if (!m.has_job() || m.job().active() || !std::regex_search(m.job().notice(), got, done)) continue;
        const std::int64_t n = std::stoll(got[1]);
        b.seen += n;
        b.paid += n > 0;
      }
      // Acknowledgements, so the reliable window never fills; handed over directly, as the
      // event queue may be full of money completions.
      city::event ev;
      ev.s = b.c.ss;
      ev.packet = b.c.datagram(fx.now());
      srv.handle(fx.now(), ev);
    }
  };

  const auto dt = std::chrono::nanoseconds(1000000000 / tickRate);
  const int total = minutes * 60 * tickRate, drain = 90 * tickRate;
  std::vector<std::uint32_t> none;
  std::size_t waited = 0;  // most payments waiting for a retry at once
  for (int t = 0; t < total + drain; ++t) {
    const bool burst = t < total && t % (20 * tickRate) >= 17 * tickRate;  // full 3 s of every 20
    while (auto ev = srv.events.tryPop()) srv.handle(fx.now(), *ev);
    srv.once->retry(fx.now());
    if (burst)
      while (srv.work->offer([](const ledger::Context&) -> city::Completion { return {}; })) {
      }
    city::world w;
    for (bot& b : bots) {
      const auto& j = b.c.ss->jobs.job;
      double tx = points[b.giver].X, ty = points[b.giver].Y;
      if (j && j->target) tx = j->tx, ty = j->ty;
      const double dx = tx - b.x, dy = ty - b.y, d = std::hypot(dx, dy);
      const double step = std::min(d, b.speed / tickRate);
      double vx = 0, vy = 0;
      if (d > 0.5) {
        b.x += dx / d * step;
        b.y += dy / d * step;
        vx = dx / d * b.speed;
        vy = dy / d * b.speed;
      }
      city::personView p;
      p.ID = b.c.ss->avatar;
      p.State.X = b.x;
      p.State.Y = b.y;
      p.State.VX = vx;
      p.State.VY = vy;
      w.foot.push_back(p);
    }
    if (t < total) srv.jobsTick(w, none);
    waited = std::max(waited, srv.once->pending() - (burst ? 0 : srv.work->queued()));
    ++srv.tick;
    if (!burst) fx.pump();
    if (t % 15 == 0) listen();
    if (t > 0 && t % (60 * tickRate) == 0) srv.logWork(players, 60 * tickRate);
    fx.clock.advance(dt);
  }
  srv.logWork(players, 60 * tickRate);
  listen();

  EXPECT_EQ(srv.once->pending(), 0u);
  int paid = 0;
  std::int64_t seen = 0;
  for (const bot& b : bots) {
    const std::int64_t cash = *srv.bank->Balance(ledger::Context(), ledger::Cash(b.c.ss->player));
    EXPECT_EQ(cash - 500, b.seen) << b.c.ss->player;
    EXPECT_EQ(bank->paid[ledger::Cash(b.c.ss->player)], b.seen) << b.c.ss->player;
    EXPECT_LE(b.seen, perHour) << b.c.ss->player;
    paid += b.paid;
    seen += b.seen;
  }
  EXPECT_EQ(static_cast<int>(bank->applied.size()), paid) << "one entry per paid job";
  EXPECT_GT(waited, 0u) << "some payments met a full queue";
  EXPECT_GT(paid, players) << "most players finished more than one job";
  std::int64_t logged = 0;
  const std::regex line("msg=work .* total=(\\d+) ");
  for (const std::string& l : fx.sink->lines()) {
    std::smatch m;
    if (std::regex_search(l, m, line)) logged += std::stoll(m[1]);
  }
  EXPECT_EQ(logged, seen);
}

}  // namespace
