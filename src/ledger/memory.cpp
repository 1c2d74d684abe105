/*
 * Balances and record values sit in vectors indexed by the number a KeySet gives each name, so a
 * name and its value must be added together. An entry's names are hashed first, then applyValid
 * checks the entry against those vectors, parks the results in scratch members and writes from
 * them. Record values are views into one text store, which setValue rebuilds when replaced values
 * pile up. The public calls take the lock and return copies.
 */
#include "ledger/memory.h"

#include <algorithm>

#include "base/format.h"

namespace ledger {

// Takes no lock, because its callers already hold mu_, which is not recursive. An unknown account
// reads as 0, the same as one whose balance is zero.
std::int64_t Memory::balanceOf(std::string_view account) const {
  const std::size_t n = accounts_.find(account);
  return n == KeySet::npos ? 0 : balances_[n];
}

void Memory::hashNames(const EntryView& e, Hashes& out) {
  out.key = KeySet::hash(e.Key);
  out.postings.clear();
  for (const auto& p : e.Postings) out.postings.push_back(KeySet::hash(p.Account));
  out.records.clear();
  for (const auto& r : e.Records) out.records.push_back(KeySet::hash(r.Key));
}

void Memory::prefetch(std::uint64_t key, std::span<const std::uint64_t> records) const {
  keys_.prefetch(key);
  for (std::uint64_t r : records) recordNames_.prefetch(r);
}

base::Result<void> Memory::applyValid(const EntryView& e, const Hashes& h, const Entry* whole, const Commit* commit,
                                      Balances* out) {
  if (keys_.contains(e.Key, h.key)) {
    // An applied key wins over whatever this entry holds: report, change nothing.
    if (out) {
      for (const auto& p : e.Postings) out->emplace(p.Account, balanceOf(p.Account));
    }
    return {};
  }
  // The scratch may hold leftovers from an entry that failed halfway, so it is emptied before use.
  postings_.clear();
  after_.clear();
  for (std::size_t i = 0; i < e.Postings.size(); ++i) {
    const PostingView& p = e.Postings[i];
    const std::size_t n = accounts_.find(p.Account, h.postings[i]);
    std::int64_t next = 0;
    // A balance that wrapped around would turn a fortune into a debt or back.
    if (__builtin_add_overflow(n == KeySet::npos ? 0 : balances_[n], p.Amount, &next)) {
      return base::fail(base::withDetail(
          ErrInvalid, base::format("posting {Account:%s Amount:%d} overflows the balance", p.Account, p.Amount)));
    }
    // With a balance of 30 and an Amount of -50, next is -20: a player account is refused, any
    // other may go negative.
    if (next < 0 && IsPlayer(p.Account)) return base::fail(ErrInsufficient);
    postings_.push_back(n);
    after_.push_back(next);
  }
  recordsFound_.clear();
  for (std::size_t i = 0; i < e.Records.size(); ++i) {
    const auto& r = e.Records[i];
    const std::size_t n = recordNames_.find(r.Key, h.records[i]);
    // A record never stored and a deleted one both read as empty, so an empty Prev means the
    // record must not exist now.
    if ((n == KeySet::npos ? std::string_view() : records_[n]) != r.Prev) return base::fail(ErrConflict);
    recordsFound_.push_back(n);
  }
  // Last step that can fail: once the hook has succeeded, no later check may refuse the entry.
  if (commit) {
    if (auto c = (*commit)(*whole); !c) return base::fail(c.error());
  }
  // Names are distinct within an entry, so no insert here can be a name found above.
  keys_.insert(e.Key, h.key);
  for (std::size_t i = 0; i < e.Postings.size(); ++i) {
    if (postings_[i] == KeySet::npos) {
      accounts_.insert(e.Postings[i].Account, h.postings[i]);
      balances_.push_back(after_[i]);
    } else {
      balances_[postings_[i]] = after_[i];
    }
    if (out) out->emplace(e.Postings[i].Account, after_[i]);
  }
  for (std::size_t i = 0; i < e.Records.size(); ++i) {
    const auto& r = e.Records[i];
    const std::size_t n = recordsFound_[i];
    if (n != KeySet::npos) {
      setValue(n, r.Value);
    } else if (!r.Value.empty()) {
      recordNames_.insert(r.Key, h.records[i]);
      // A new value replaces nothing and so leaves no waste, which is why only setValue checks for
      // a rebuild.
      records_.push_back(keep(r.Value));
      liveBytes_ += r.Value.size();
    }
  }
  return {};
}

void Memory::setValue(std::size_t n, std::string_view v) {
  liveBytes_ -= records_[n].size();
  records_[n] = keep(v);
  liveBytes_ += v.size();
  // Waste at most as large as the live values and a little more: each value moves at most
  // once for every value that was replaced or removed.
  constexpr std::size_t slack = 16 << 20;
  // With 10 MiB live, the rebuild starts once the store exceeds 36 MiB.
  if (values_.bytes() > 2 * liveBytes_ + slack) {
    Texts fresh;
    // Every view must be copied out before the old store is replaced, since it points into that
    // store.
    for (auto& value : records_) value = value.empty() ? value : fresh.add(value);
    values_ = std::move(fresh);
  }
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
  for (std::size_t n = 0; n < records_.size(); ++n) {
    if (records_[n].empty()) continue;
    std::string_view name = recordNames_.name(n);
    if (name.starts_with(prefix)) out.emplace_back(name);
  }
  // Records are numbered in order of first insertion, not by name.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> Memory::Record(const Context&, std::string_view name) {
  std::lock_guard lock(mu_);
  const std::size_t n = recordNames_.find(name);
  return n == KeySet::npos ? std::string() : std::string(records_[n]);
}

Memory::State Memory::state() const {
  std::lock_guard lock(mu_);
  State s;
  // Accounts at zero are listed too, while deleted records are left out below.
  for (std::size_t n = 0; n < balances_.size(); ++n) s.balances.emplace(accounts_.name(n), balances_[n]);
  for (std::size_t n = 0; n < keys_.size(); ++n) s.keys.emplace(keys_.name(n));
  for (std::size_t n = 0; n < records_.size(); ++n)
    if (!records_[n].empty()) s.records.emplace(recordNames_.name(n), records_[n]);
  return s;
}

}  // namespace ledger
