// Memory: the ledger held in memory, behind one lock.
//
// Every operation holds the lock for its whole length, so no caller ever sees an entry half
// applied. Apply checks everything first (validation, idempotency, funds, records), then runs
// the commit hook if one is given, and only then changes anything: a failure at any step,
// the hook's included, leaves the store exactly as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/keyset.h"
#include "ledger/store.h"

namespace ledger {

class Memory : public Store {
 public:
  base::Result<Balances> Apply(const Context& ctx, const Entry& e) override;
  base::Result<std::int64_t> Balance(const Context& ctx, std::string_view account) override;
  base::Result<bool> Has(const Context& ctx, std::string_view key) override;
  base::Result<std::vector<std::string>> Keys(const Context& ctx, std::string_view prefix) override;
  base::Result<std::string> Record(const Context& ctx, std::string_view name) override;

  // Everything the store holds, ordered, for tests and tools that compare two stores.
  struct State {
    std::map<std::string, std::int64_t> balances;
    std::set<std::string> keys;
    std::map<std::string, std::string> records;
    bool operator==(const State&) const = default;
  };
  State state() const;

  // The hashes of an entry's names: its key, its accounts and its records, by position. A pure
  // function of the names, so a reader thread can hash the entries it hands to the store.
  struct Hashes {
    std::uint64_t key = 0;
    std::vector<std::uint64_t> postings, records;
  };
  static void hashNames(const EntryView& e, Hashes& out);

  // What a store is about to hold (a replay's estimate from the start of its journal).
  struct Expected {
    std::size_t keys = 0, keyBytes = 0;
    std::size_t records = 0, recordNameBytes = 0, valueBytes = 0;
  };

 protected:
  // Runs after every check has passed and before anything changes; an error stops the entry.
  using Commit = std::function<base::Result<void>(const Entry&)>;

  // The apply algorithm; the caller holds mu_. commit may be null; out, when given, receives
  // the balances of the entry's posting accounts (replay has no use for them).
  base::Result<void> apply(const Entry& e, const Commit* commit, Balances* out) {
    viewOf(e, view_);
    hashNames(view_, hashes_);
    return apply(view_, hashes_, &e, commit, out);
  }

  // Fetches the places of a hashed entry's key and records into the cache: a caller that
  // prefetches the next entry before it applies this one hides those fetches.
  void prefetch(const Hashes& h) const { prefetch(h.key, h.records); }
  void prefetch(std::uint64_t key, std::span<const std::uint64_t> records) const;
  // apply, for a view whose names hashNames has hashed; whole is the entry the view shows,
  // needed only with a commit (which is given the entry).
  base::Result<void> apply(const EntryView& e, const Hashes& h, const Entry* whole, const Commit* commit,
                           Balances* out) {
    if (auto v = validateView(e); !v) return base::fail(v.error());
    return applyValid(e, h, whole, commit, out);
  }
  // apply from its second step on, for a view that validateView has passed (replay validates
  // on its reader threads).
  base::Result<void> applyValid(const EntryView& e, const Hashes& h, const Entry* whole, const Commit* commit,
                                Balances* out);

  // Room for what a long replay expects to hold, so that it does not keep growing its tables.
  void reserve(const Expected& e) {
    keys_.reserve(e.keys, e.keyBytes);
    recordNames_.reserve(e.records, e.recordNameBytes);
    records_.reserve(e.records);
    if (e.valueBytes > 0) values_.reserve(e.valueBytes);
  }
  // The memory reserve took and nothing has touched yet.
  void untouched(std::vector<Untouched>& out) const {
    keys_.untouched(out);
    recordNames_.untouched(out);
    if (records_.capacity() > records_.size()) {
      out.push_back({const_cast<std::string_view*>(records_.data() + records_.size()),
                     (records_.capacity() - records_.size()) * sizeof(std::string_view)});
    }
    values_.untouched(out);
  }

  mutable std::mutex mu_;

 private:
  std::int64_t balanceOf(std::string_view account) const;
  // Record n's value set to v (empty: none).
  void setValue(std::size_t n, std::string_view v);
  std::string_view keep(std::string_view v) { return v.empty() ? std::string_view() : values_.add(v); }

  KeySet keys_;
  // Accounts and records by number in their sets of names. A deleted record keeps its name
  // (its value is empty), so a name is stored once however often its record comes and goes.
  KeySet accounts_;
  std::vector<std::int64_t> balances_;
  KeySet recordNames_;
  // Record values by number, kept in values_; a value replaced stays there as waste until the
  // waste outgrows what is live, when the live values move to a fresh Texts.
  std::vector<std::string_view> records_;
  Texts values_;
  std::size_t liveBytes_ = 0;
  // Scratch of apply, by posting and by record: what the checks found, so that the changes
  // look nothing up again.
  EntryView view_;
  Hashes hashes_;
  std::vector<std::size_t> postings_, recordsFound_;  // the name's number, KeySet::npos for a new one
  std::vector<std::int64_t> after_;                   // by posting: the balance after the entry
};

inline std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

}  // namespace ledger
