// Bank branches and accounts: the bank panel at a branch, deposits and withdrawals, and the
// charges and fines other features take from a player's accounts.
//
// The session keeps a copy of every account's balance, read at the join and refreshed by
// every money completion that names the account. A deposit or withdrawal is cut to the copy,
// holds the player's one banking flag until the ledger gave a definite outcome, and shows in
// the panel only after that outcome. A take lowers the copy at once; when the ledger refuses
// it, the account is read again from the bank instead of guessing the balance back, since
// other takes of the same account may still be in flight.
#include <algorithm>
#include <cmath>

#include "city/server.h"
#include "ledger/entry.h"

namespace city {

void Server::useBanks(std::optional<Banks> rules) {
  banks.rules = std::move(rules);
  banks.order = accountOrder(banks.rules);
  banks.branchBank = assignBranches(banks.rules, places.Banks.size(), world.ID);
}

std::string Server::branchAt(double x, double y) const {
  if (!banks.rules) return "";
  const double reach = banks.rules->Reach;
  for (std::size_t i = 0; i < places.Banks.size(); ++i) {
    const Point& p = places.Banks[i];
    if (std::hypot(p.X - x, p.Y - y) <= reach) return i < banks.branchBank.size() ? banks.branchBank[i] : "";
  }
  return "";
}

std::map<std::string, std::int64_t> Server::loadAccounts(const ledger::Context& ctx, const std::string& player) const {
  std::map<std::string, std::int64_t> out;
  for (const std::string& id : banks.order) {
    // A failed read is left out: that account reads as 0 until a completion names it.
    if (auto b = bank->Balance(ctx, ledger::Bank(id, player))) out[id] = *b;
  }
  return out;
}

void Server::accountPaid(std::string_view player, std::string_view bankID, std::int64_t balance) {
  auto it = players.find(std::string(player));
  if (it == players.end() || !it->second->bank.accounts) return;
  (*it->second->bank.accounts)[std::string(bankID)] = balance;
}

void Server::sendBank(const std::shared_ptr<session>& ss, const std::string& open) {
  if (!banks.rules || !connected(ss)) return;
  kiv::city::CityReliable m;
  kiv::city::CityBank* b = m.mutable_bank();
  for (const std::string& id : banks.order) {
    kiv::city::BankAccount* a = b->add_accounts();
    a->set_bank(id);
    a->set_amount(ss->bank.balance(id));
  }
  b->set_open(open);
  sendReliable(clock->now(), ss, m);
}

void Server::sendBankTo(const std::string& player) {
  if (auto it = players.find(player); it != players.end()) sendBank(it->second, "");
}

bool Server::atBranch(const std::shared_ptr<session>& ss, double x, double y) {
  const std::string branch = branchAt(x, y);
  if (branch.empty()) return false;
  sendBank(ss, branch);
  return true;
}

void Server::bankRequest(const std::shared_ptr<session>& ss, const kiv::city::CityBank& m) {
  if (!banks.rules || !ss->onFoot || !last || ss->bank.banking || !ss->bank.accounts) return;
  const where me = whereIs(*last, ss->avatar);
  if (!me.found) return;
  const std::string branch = branchAt(me.x, me.y);
  if (branch.empty() || branch != m.open()) return;
  std::string from = ledger::Cash(ss->player), to = ledger::Bank(branch, ss->player);
  std::int64_t amount = 0;
  const char* kind = "deposit";
  const char* reason = "bank deposit";
  if (m.deposit() > 0) {
    amount = std::min(m.deposit(), ss->cash);
  } else if (m.withdraw() >= 1) {
    amount = std::min(m.withdraw(), ss->bank.balance(branch));
    std::swap(from, to);
    kind = "withdraw";
    reason = "bank withdrawal";
  }
  if (amount < 1) return;
  ledger::Entry e{key(kind), reason, {{from, -amount}, {to, amount}}, {}};
  ss->bank.banking = true;
  // The new balances reach the copies in the money completion, before this runs.
  payOnce(std::move(e), [this, ss](const base::Result<void>& r) {
    ss->bank.banking = false;
    if (!r && base::is(r.error(), ledger::ErrInsufficient)) tell(ss, "Not enough money");
    sendBank(ss, "");
  });
}

void Server::takeAccount(session& ss, const std::string& bankID, std::int64_t n, const std::string& to,
                         const std::string& reason) {
  if (!ss.bank.accounts) return;
  (*ss.bank.accounts)[bankID] -= n;
  ledger::Entry e{key("bank"), reason, {{ledger::Bank(bankID, ss.player), -n}, {to, n}}, {}};
  payOnce(std::move(e), [this, player = ss.player, bankID](const base::Result<void>& r) {
    if (r) {
      sendBankTo(player);
    } else {
      rereadAccount(player, bankID);
    }
  });
}

void Server::rereadAccount(const std::string& player, const std::string& bankID) {
  std::shared_ptr<Bank> b = bank;
  async(
      [this, b, player, bankID](const ledger::Context& ctx) -> Completion {
        base::Result<std::int64_t> read = b->Balance(ctx, ledger::Bank(bankID, player));
        return [this, player, bankID, read] {
          if (read) accountPaid(player, bankID, *read);
          sendBankTo(player);
        };
      },
      // A full queue: read at a later tick, for until then the copy stays wrong.
      [this, player, bankID] {
        banks.rereads.insert({player, bankID});
      });
}

void Server::rereadsDue() {
  if (banks.rereads.empty()) return;
  for (const auto& [player, bankID] : std::exchange(banks.rereads, {})) rereadAccount(player, bankID);
}

std::int64_t Server::takeFromAccounts(session& ss, std::int64_t amount, const std::string& to,
                                      const std::string& reason) {
  if (!banks.rules || amount <= 0) return 0;
  std::int64_t taken = 0;
  for (const std::string& id : banks.order) {
    if (taken >= amount) break;
    const std::int64_t part = std::min(ss.bank.balance(id), amount - taken);
    if (part <= 0) continue;
    takeAccount(ss, id, part, to, reason);
    taken += part;
  }
  return taken;
}

void Server::fineAccounts(session& ss, double share) {
  if (!banks.rules || !(share > 0)) return;
  for (const std::string& id : banks.order) {
    const std::int64_t balance = ss.bank.balance(id);
    if (balance <= 0) continue;
    const double fine = std::floor(static_cast<double>(balance) * share);
    // A fine above the balance would be refused by the ledger: it takes nothing either way,
    // and the product is not turned into an integer it may not fit.
    if (!(fine >= 1) || fine > static_cast<double>(balance) || fine >= 0x1p63) continue;
    takeAccount(ss, id, static_cast<std::int64_t>(fine), "sys:police", "police fine from bank");
  }
}

}  // namespace city
