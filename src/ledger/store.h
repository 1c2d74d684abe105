// Store: the journal interface under the local bank.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ledger/context.h"
#include "ledger/entry.h"

namespace ledger {

// Account name → balance after an entry, for each posting account of the entry.
using Balances = std::map<std::string, std::int64_t, std::less<>>;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Balances> Apply(const Context& ctx, const Entry& e) = 0;
  virtual base::Result<std::int64_t> Balance(const Context& ctx, std::string_view account) = 0;
  virtual base::Result<bool> Has(const Context& ctx, std::string_view key) = 0;
  // Record names beginning with prefix, ascending by bytes.
  virtual base::Result<std::vector<std::string>> Keys(const Context& ctx, std::string_view prefix) = 0;
  virtual base::Result<std::string> Record(const Context& ctx, std::string_view name) = 0;
};

}  // namespace ledger
