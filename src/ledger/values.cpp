/*
 * Converts business and skin records to and from their JSON text and works out what a till holds.
 */
#include "ledger/values.h"

#include <algorithm>

namespace ledger {

std::string Business::Encode() const { return base::json::encode(*this); }

std::pair<Business, bool> ParseBusiness(std::string_view value) {
  Business b;
  if (value.empty()) return {b, false};
  bool ok = base::json::decodeInto(value, b).has_value();
  return {b, ok};
}

std::int64_t BusinessSize::Till(std::int64_t seconds) const {
  // A negative span would otherwise give a negative till.
  if (seconds <= 0) return 0;
  // rate × seconds overflows 64 bits for a till left for centuries at a large rate.
  __int128 filled = static_cast<__int128>(Rate) * seconds / 3600;
  // Cap bounds the value before it is narrowed: Rate 100 for 5400 seconds fills 150, cut to 120
  // when Cap is 120.
  return static_cast<std::int64_t>(std::min<__int128>(filled, Cap));
}

std::string SkinsOwned::Encode() const {
  base::json::Value v = base::json::Value::object();
  v["own"] = Own.empty() ? base::json::Value(nullptr) : base::json::toValue(Own);
  return base::json::dump(v);
}

std::vector<std::string> ParseSkins(std::string_view value) {
  if (value.empty()) return {};
  SkinsOwned s;
  (void)base::json::decodeInto(value, s);
  return s.Own;
}

}  // namespace ledger
