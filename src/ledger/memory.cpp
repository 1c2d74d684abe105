#include "ledger/memory.h"

#include <algorithm>

#include "base/format.h"

namespace ledger {

std::int64_t Memory::balanceOf(std::string_view account) const {
  auto it = balances_.find(account);
  return it == balances_.end() ? 0 : it->second;
}

std::uint64_t Memory::prepare(const Entry& e) const {
  const std::uint64_t h = KeySet::hash(e.Key);
  keys_.prefetch(h);
  return h;
}

base::Result<void> Memory::apply(const Entry& e, std::uint64_t keyHash, const Commit* commit, Balances* out) {
  if (auto v = Validate(e); !v) return base::fail(v.error());
  if (keys_.contains(e.Key, keyHash)) {
    // An applied key wins over whatever this entry holds: report, change nothing.
    if (out) {
      for (const auto& p : e.Postings) out->emplace(p.Account, balanceOf(p.Account));
    }
    return {};
  }
  after_.clear();
  balance_.clear();
  for (const auto& p : e.Postings) {
    auto it = balances_.find(p.Account);
    std::int64_t* held = it == balances_.end() ? nullptr : &it->second;
    std::int64_t next = 0;
    // A balance that wrapped around would turn a fortune into a debt or back.
    if (__builtin_add_overflow(held ? *held : 0, p.Amount, &next)) {
      return base::fail(base::withDetail(
          ErrInvalid, base::format("posting {Account:%s Amount:%d} overflows the balance", p.Account, p.Amount)));
    }
    if (next < 0 && IsPlayer(p.Account)) return base::fail(ErrInsufficient);
    after_.push_back(next);
    balance_.push_back(held);
  }
  record_.clear();
  for (const auto& r : e.Records) {
    auto it = records_.find(r.Key);
    std::string* stored = it == records_.end() ? nullptr : &it->second;
    if ((stored ? std::string_view(*stored) : std::string_view()) != r.Prev) return base::fail(ErrConflict);
    record_.push_back(stored);
  }
  if (commit) {
    if (auto c = (*commit)(e); !c) return base::fail(c.error());
  }
  keys_.insert(e.Key, keyHash);
  for (std::size_t i = 0; i < e.Postings.size(); ++i) {
    if (balance_[i]) {
      *balance_[i] = after_[i];
    } else {
      balances_.emplace(e.Postings[i].Account, after_[i]);
    }
    if (out) out->emplace(e.Postings[i].Account, after_[i]);
  }
  // Record keys are distinct within an entry, so no change here moves another's target.
  for (std::size_t i = 0; i < e.Records.size(); ++i) {
    const auto& r = e.Records[i];
    if (r.Value.empty()) {
      if (record_[i]) records_.erase(r.Key);
    } else if (record_[i]) {
      *record_[i] = r.Value;
    } else {
      records_.emplace(r.Key, r.Value);
    }
  }
  return {};
}

base::Result<Balances> Memory::Apply(const Context&, const Entry& e) {
  std::lock_guard lock(mu_);
  Balances out;
  if (auto r = apply(e, nullptr, &out); !r) return base::fail(r.error());
  return out;
}

base::Result<std::int64_t> Memory::Balance(const Context&, std::string_view account) {
  std::lock_guard lock(mu_);
  return balanceOf(account);
}

base::Result<bool> Memory::Has(const Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

base::Result<std::vector<std::string>> Memory::Keys(const Context&, std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, value] : records_) {
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> Memory::Record(const Context&, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? std::string() : it->second;
}

Memory::State Memory::state() const {
  std::lock_guard lock(mu_);
  State s;
  s.balances.insert(balances_.begin(), balances_.end());
  keys_.forEach([&](std::string_view k) { s.keys.emplace(k); });
  s.records.insert(records_.begin(), records_.end());
  return s;
}

}  // namespace ledger
