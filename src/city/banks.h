// The banks of banks.json, the branch each bank place belongs to, and what the server and
// each player keep of them.
//
// The file is optional: without it there are no banks, no branches and no accounts. It is
// decoded with the data-file rules (keys matched exactly, then without regard to case;
// unknown keys ignored; absent keys zero; nothing has a default); only the bank ids are
// checked, for they become part of account names (bank:<id>:<player>).
//
// The branch assignment depends on nothing but the files: the same banks.json, places and
// map identity give every place the same bank on every start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace city {

struct BankInfo {
  std::string ID;                   // the middle of the account name; never empty, no ":"
  std::string Name, Colour;         // for clients; the server does not read them
  double Share = 0;                 // weight in the branch assignment
  std::vector<std::string> Cities;  // map identity prefixes with branches; empty: every map
};

struct Banks {
  std::vector<BankInfo> List;  // file order
  double Reach = 0;            // blocks from a bank place within which a player is at the branch
  double StopShare = 0;        // door settings of the bank places for pedestrians
  double StopMin = 0;
  double StopMax = 0;
};

constexpr auto jsonFields(base::json::Tag<BankInfo>) {
  using base::json::field;
  using B = BankInfo;
  return std::tuple{field("id", &B::ID), field("name", &B::Name), field("colour", &B::Colour),
                    field("share", &B::Share), field("cities", &B::Cities)};
}

constexpr auto jsonFields(base::json::Tag<Banks>) {
  using base::json::field;
  using B = Banks;
  return std::tuple{field("banks", &B::List), field("reach", &B::Reach), field("stop_share", &B::StopShare),
                    field("stop_min", &B::StopMin), field("stop_max", &B::StopMax)};
}

// Reads banks.json. A missing file is none without error; the first bank whose id is empty
// or holds ":" fails with "banks: bad id %q".
base::Result<std::optional<Banks>> LoadBanks(const std::string& path);

// The bank of each of n bank places on the map `mapID`: a weighted pick among the eligible
// banks (cities empty, or one of them a prefix of mapID) at a golden-ratio step per place;
// every place gets "" when no bank is eligible.
std::vector<std::string> assignBranches(const std::optional<Banks>& banks, std::size_t n, std::string_view mapID);

// The players' accounts in the order the panel lists them and charges and fines take from
// them: the bank ids in file order, each once, at its first place. A bank listed twice would
// otherwise show twice, be fined twice and put its account twice into one entry.
std::vector<std::string> accountOrder(const std::optional<Banks>& banks);

// The server's banking state, fixed at start.
struct bankState {
  std::optional<Banks> rules;           // none without banks.json
  std::vector<std::string> branchBank;  // per bank place (places order): its bank, "" for none
  std::vector<std::string> order;       // accountOrder of the rules
  // Accounts (player, bank) whose copy a refused take left wrong and whose read found the
  // money queue full: read again at the next tick.
  std::set<std::pair<std::string, std::string>> rereads;
};

// A player's accounts as last known, and the one deposit or withdrawal in flight.
struct bankSeat {
  // Bank id -> cached balance; a bank without an entry reads as 0. Absent until the join
  // read them: a money completion before then does not make it.
  std::optional<std::map<std::string, std::int64_t>> accounts;
  bool banking = false;  // a deposit or withdrawal waits for its definite outcome

  std::int64_t balance(const std::string& bank) const {
    if (!accounts) return 0;
    auto it = accounts->find(bank);
    return it == accounts->end() ? 0 : it->second;
  }
};

}  // namespace city
