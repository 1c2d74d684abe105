// Bank: the one way the game reaches money and possessions; the optional interfaces that
// only the meta service's bank (metabank.h) offers; and LocalBank, the bank over a ledger
// store for offline and development play, which offers none of them.
//
// Every call runs on the money worker under its deadline, never on the tick loop. LocalBank
// admits every client that presents the development token (compared in constant time) and
// derives the player's identity from the name in its hello; it keeps no state of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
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

// The optional interfaces: only the meta service offers them. A feature tests the server's
// bank for its interface (dynamic_cast) and stays off when the bank lacks it.

class travelBank {
 public:
  virtual ~travelBank() = default;
  // Whether this player came by flight: true once after such a join, then false.
  virtual bool Arrived(std::string_view player) = 0;
  // Tells the service that the player flies from one map to another.
  virtual base::Result<void> Travel(const ledger::Context& ctx, std::string_view player, std::string_view from,
                                    std::string_view to) = 0;
};

struct FriendRef {
  std::string ID;
  std::string Name;
};
constexpr auto jsonFields(base::json::Tag<FriendRef>) {
  return std::tuple{base::json::field("id", &FriendRef::ID), base::json::field("name", &FriendRef::Name)};
}

// What the service says of the players of a city; communication and moderation read it.
struct Presence {
  std::map<std::string, std::vector<FriendRef>> Friends;                 // player -> friends
  std::map<std::string, std::vector<std::string>> Blocked;               // player -> blocked players
  std::map<std::string, std::map<std::string, std::int64_t>> Sanctions;  // player -> kind -> end time
};
constexpr auto jsonFields(base::json::Tag<Presence>) {
  using base::json::field;
  return std::tuple{field("friends", &Presence::Friends), field("blocked", &Presence::Blocked),
                    field("sanctions", &Presence::Sanctions)};
}

class friendsBank {
 public:
  virtual ~friendsBank() = default;
  virtual base::Result<city::Presence> Presence(const ledger::Context& ctx, std::string_view city,
                                                const std::vector<std::string>& players) = 0;
};

class complaintBank {
 public:
  virtual ~complaintBank() = default;
  // context: what the reporter saw, as the caller words it.
  virtual base::Result<void> Complaint(const ledger::Context& ctx, std::string_view city, std::string_view reporter,
                                       std::string_view target, std::string_view kind, std::string_view context) = 0;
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
