// Bank: the one way the game reaches money and possessions, and LocalBank, the bank over a
// ledger store for offline and development play.
//
// Every call runs on the money worker under its deadline, never on the tick loop. LocalBank
// admits every client that presents the development token (compared in constant time) and
// derives the player's identity from the name in its hello; it keeps no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "ledger/context.h"
#include "ledger/entry.h"
#include "ledger/store.h"

namespace city {

// The join is refused.
inline const base::Error ErrRefused{"bad token"};

// What a join gives: the identity used in every account and record name, and its cash.
struct Joined {
  std::string Player;
  std::int64_t Cash = 0;
};

class Bank {
 public:
  virtual ~Bank() = default;
  // The balance after the entry of every posting account (current ones for an applied key).
  virtual base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) = 0;
  virtual base::Result<std::int64_t> Balance(const ledger::Context& ctx, std::string_view account) = 0;
  // Whether an entry with this key was applied.
  virtual base::Result<bool> Done(const ledger::Context& ctx, std::string_view key) = 0;
  virtual base::Result<Joined> Join(const ledger::Context& ctx, std::string_view token, std::string_view name) = 0;
  virtual base::Result<std::vector<std::string>> Keys(const ledger::Context& ctx, std::string_view prefix) = 0;
  virtual base::Result<std::string> Record(const ledger::Context& ctx, std::string_view name) = 0;
};

class LocalBank : public Bank {
 public:
  std::shared_ptr<ledger::Store> Store;  // a journal file, or memory lost at exit
  std::string DevToken;                  // empty: every join is refused
  std::int64_t StartCash = 0;            // credited once per identity; <= 0: none

  base::Result<ledger::Balances> Apply(const ledger::Context& ctx, const ledger::Entry& e) override;
  base::Result<std::int64_t> Balance(const ledger::Context& ctx, std::string_view account) override;
  base::Result<bool> Done(const ledger::Context& ctx, std::string_view key) override;
  base::Result<Joined> Join(const ledger::Context& ctx, std::string_view token, std::string_view name) override;
  base::Result<std::vector<std::string>> Keys(const ledger::Context& ctx, std::string_view prefix) override;
  base::Result<std::string> Record(const ledger::Context& ctx, std::string_view name) override;
};

// True for a whole name of 1 to 32 code points, each a letter or a number of any script,
// "_" or "-". Text that is not valid UTF-8 never matches.
bool localName(std::string_view name);

}  // namespace city
