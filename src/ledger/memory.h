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
#include <unordered_map>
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

  // Room for about this many entries' keys (and records for a quarter of them: buckets cost a
  // pointer each), so that a long replay does not keep rehashing.
  void reserve(std::size_t entries) {
    keys_.reserve(entries);
    records_.reserve(entries / 4);
  }

  mutable std::mutex mu_;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  std::int64_t balanceOf(std::string_view account) const;

  Map<std::int64_t> balances_;
  KeySet keys_;
  Map<std::string> records_;
  // Scratch of apply, by posting and by record: what the checks found, so that the changes
  // look nothing up again. Elements of an unordered map keep their address when it grows.
  std::vector<std::int64_t> after_;     // the balance the entry leaves
  std::vector<std::int64_t*> balance_;  // the stored balance, null for a new account
  std::vector<std::string*> record_;    // the stored value, null for a new record
};

inline std::shared_ptr<Memory> NewMemory() { return std::make_shared<Memory>(); }

}  // namespace ledger
