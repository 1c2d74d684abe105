#include "ledger/memory.h"

#include <algorithm>

#include "base/format.h"

namespace ledger {

std::int64_t Memory::balanceOf(std::string_view account) const {
  auto it = balances_.find(account);
  return it == balances_.end() ? 0 : it->second;
}

base::Result<void> Memory::apply(const Entry& e, const Commit* commit, Balances* out) {
  if (auto v = Validate(e); !v) return base::fail(v.error());
  if (keys_.contains(e.Key)) {
    // An applied key wins over whatever this entry holds: report, change nothing.
    if (out) {
      for (const auto& p : e.Postings) out->emplace(p.Account, balanceOf(p.Account));
    }
    return {};
  }
  after_.clear();
  for (const auto& p : e.Postings) {
    std::int64_t next = 0;
    // A balance that wrapped around would turn a fortune into a debt or back.
    if (__builtin_add_overflow(balanceOf(p.Account), p.Amount, &next)) {
      return base::fail(base::withDetail(
          ErrInvalid, base::format("posting {Account:%s Amount:%d} overflows the balance", p.Account, p.Amount)));
    }
    if (next < 0 && IsPlayer(p.Account)) return base::fail(ErrInsufficient);
    after_.push_back(next);
  }
  for (const auto& r : e.Records) {
    auto it = records_.find(r.Key);
    std::string_view stored = it == records_.end() ? std::string_view() : std::string_view(it->second);
    if (stored != r.Prev) return base::fail(ErrConflict);
  }
  if (commit) {
    if (auto c = (*commit)(e); !c) return base::fail(c.error());
  }
  keys_.insert(e.Key);
  for (std::size_t i = 0; i < e.Postings.size(); ++i) {
    balances_[e.Postings[i].Account] = after_[i];
    if (out) out->emplace(e.Postings[i].Account, after_[i]);
  }
  for (const auto& r : e.Records) {
    if (r.Value.empty()) {
      if (auto it = records_.find(r.Key); it != records_.end()) records_.erase(it);
    } else {
      records_.insert_or_assign(r.Key, r.Value);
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
  s.keys.insert(keys_.begin(), keys_.end());
  s.records.insert(records_.begin(), records_.end());
  return s;
}

}  // namespace ledger
