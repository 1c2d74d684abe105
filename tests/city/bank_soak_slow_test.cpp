// A seeded run of deposits, withdrawals, takes and fines by several players at their
// branches, against a bank that now and then loses an answer (before or after applying the
// entry) and a money queue that is sometimes full. Once everything is drained every entry
// sums to 0, every copy a session holds equals the ledger and no banking flag is left set.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <numeric>

#include "base/rand.h"
#include "city/bank.h"
#include "ledger/entry.h"
#include "ledger/memory.h"
#include "server_fixture.h"

namespace {

using servertest::client;
using servertest::fixture;

// Loses the answer of one Apply in ten before the entry took effect and one in ten after.
class flakyBank : public city::LocalBank {
 public:
  base::Pcg rng{20260101, 5};
  bool flaky = true;
  std::vector<ledger::Entry> applied;

  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override {
    const double u = flaky ? rng.uniform() : 1;
    if (u < 0.1) return base::fail(base::Error("injected: no answer, nothing applied"));
    auto r = city::LocalBank::Apply(ctx, e);
    if (r) applied.push_back(e);

    if (u < 0.2) return base::fail(base::Error("injected: no answer, applied"));
    return r;
  }
};

constexpr int players = 4;
constexpr int ticks = 20000;

TEST(BankSoak, EveryCopyEqualsTheLedgerOnceDrained) {
  auto bank = std::make_shared<flakyBank>();
  fixture fx({}, {}, servertest::roadMap(), {}, bank);
  city::Banks rules;
  rules.List = {{"a", "", "", 1, {}}, {"b", "", "", 1, {}}, {"a", "", "", 1, {}}, {"c", "", "", 1, {"nowhere"}}};
  rules.Reach = 1;
  fx.srv->useBanks(rules);
  std::vector<client> cs;
  for (int i = 0; i < players; ++i) {
    client c = fx.open();
    fx.tick();
    auto h = servertest::hello("p" + std::to_string(i));
    h.set_on_foot(true);
    fx.sendHello(c, h);
    for (int k = 0; k < 40 && !c.ss->welcomed; ++k) {
      fx.tick();
      fx.pump();
    }
    ASSERT_TRUE(c.ss->welcomed);
    cs.push_back(std::move(c));
  }
  fx.tick();
  // A branch at every player, so each stands at one (the first in reach).
  fx.srv->places.Banks.clear();
  for (const client& c : cs) {
    const auto me = fx.srv->whereIs(*fx.srv->last, c.ss->avatar);
    ASSERT_TRUE(me.found);
    fx.srv->places.Banks.push_back({me.x, me.y});
  }
  fx.srv->useBanks(rules);

  base::Pcg rng(7, 11);
  auto below = [&](std::int64_t n) { return rng.intn(n); };
  const std::vector<std::string> order = fx.srv->banks.order;
  ASSERT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  for (int t = 0; t < ticks; ++t) {
    for (client& c : cs) {
      city::session& ss = *c.ss;
      const double u = rng.uniform();
      const auto me = fx.srv->whereIs(*fx.srv->last, ss.avatar);
      const std::string open = me.found ? fx.srv->branchAt(me.x, me.y) : "";
      auto request = [&](std::int64_t deposit, std::int64_t withdraw) {
        kiv::city::CityReliable m;
        m.mutable_bank()->set_open(open);
        m.mutable_bank()->set_deposit(deposit);
        m.mutable_bank()->set_withdraw(withdraw);
        fx.sendReliable(c, m);
      };
      if (u < 0.05) {
        request(below(10) == 0 ? std::numeric_limits<std::int64_t>::max() : 1 + below(400), 0);
      } else if (u < 0.10) {
        request(0, 1 + below(400));
      } else if (u < 0.12) {
        fx.srv->takeFromAccounts(ss, 1 + below(200), "sys:hospital", "hospital");
      } else if (u < 0.13) {
        fx.srv->fineAccounts(ss, rng.uniform() * 0.5);
      } else if (u < 0.16) {
        // Pay for work, so there is always money to move.
        fx.srv->payOnce(
            ledger::Transfer(city::key("work"), "work", "sys:work", ledger::Cash(ss.player), 1 + below(300)), nullptr);
      }
      c.listen(fx.now());  // the client takes in acknowledgements and panels
    }
    // Now and then the queue is full for a tick: what is offered meanwhile waits for a retry.
    // Its 4096 completions then fill the event queue: the next tick takes them in before the
    // players send again.
    const bool full = t % 250 == 100;
    if (full) {
      while (fx.srv->work->offer([](const ledger::Context&) { return city::Completion{}; })) {
      }
    }
    fx.tick();
    if (full || rng.uniform() < 0.7) fx.pump();
    if (full) fx.tick();
    fx.clock.advance(std::chrono::milliseconds(33));
  }
  // Drain: answers are no longer lost, and every retry comes due.
  bank->flaky = false;
  auto busy = [&] {
    if (fx.srv->once->pending() > 0 || fx.srv->work->queued() > 0 || !fx.srv->banks.rereads.empty()) return true;
    for (const client& c : cs)
      if (c.ss->bank.banking) return true;
    return false;
  };
  for (int i = 0; i < 2000 && busy(); ++i) {
    fx.clock.advance(std::chrono::seconds(2));
    for (client& c : cs) {
      fx.send(c);  // still there: the players stay online
      c.listen(fx.now());
    }
    fx.tick();
    fx.pump();
    fx.tick();
  }
  for (const client& c : cs) ASSERT_TRUE(fx.srv->connected(c.ss));
  ASSERT_FALSE(busy());

  EXPECT_GT(bank->applied.size(), 5000u);
  for (const ledger::Entry& e : bank->applied) {
    std::int64_t sum = 0;
    for (const auto& p : e.Postings) sum += p.Amount;
    EXPECT_EQ(sum, 0) << e.Key;
  }
  const auto state = std::dynamic_pointer_cast<ledger::Memory>(bank->Store)->state();
  std::int64_t total = 0;
  for (const auto& [account, balance] : state.balances) total += balance;
  EXPECT_EQ(total, 0);
  const ledger::Context ctx;
  for (const client& c : cs) {
    SCOPED_TRACE(c.ss->player);
    EXPECT_FALSE(c.ss->bank.banking);
    EXPECT_EQ(c.ss->cash, *bank->Balance(ctx, ledger::Cash(c.ss->player)));

    for (const std::string& id : order)
      EXPECT_EQ(c.ss->bank.balance(id), *bank->Balance(ctx, ledger::Bank(id, c.ss->player))) << id;
  }
}

}  // namespace
