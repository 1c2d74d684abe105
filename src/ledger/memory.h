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

 protected:
  // Runs after every check has passed and before anything changes; an error stops the entry.
  using Commit = std::function<base::Result<void>(const Entry&)>;

  // The apply algorithm; the caller holds mu_. commit may be null; out, when given, receives
  // the balances of the entry's posting accounts (replay has no use for them).
  base::Result<void> apply(const Entry& e, const Commit* commit, Balances* out) {
    return apply(e, prepare(e), commit, out);
  }
  // The entry's key hashed, and its place in the set of keys fetched into the cache: a caller
  // that prepares the next entry before it applies this one hides that fetch.
  std::uint64_t prepare(const Entry& e) const;
  // apply, for an entry that prepare has hashed.
  base::Result<void> apply(const Entry& e, std::uint64_t keyHash, const Commit* commit, Balances* out);

  // Room for about this many entries' keys (and records for a quarter of them), so that a
  // long replay does not keep growing its tables.
  void reserve(std::size_t entries) {
    keys_.reserve(entries);
    recordNames_.reserve(entries / 4);
  }

  mutable std::mutex mu_;

 private:
  std::int64_t balanceOf(std::string_view account) const;

  KeySet keys_;
  // Accounts and records by number in their sets of names. A deleted record keeps its name
  // (its value is empty), so a name is stored once however often its record comes and goes.
  KeySet accounts_;
  std::vector<std::int64_t> balances_;
  KeySet recordNames_;
  std::vector<std::string> records_;
  // Scratch of apply, by posting and by record: what the checks found, so that the changes
  // look nothing up again.
  struct found {
    std::size_t n;    // the name's number, KeySet::npos for a new one
    std::uint64_t h;  // the name's hash
    std::int64_t after = 0;  // a posting's balance after the entry
  };
  std::vector<found> postings_, recordsFound_;
};

inline std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

}  // namespace ledger
