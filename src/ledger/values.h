// Record values the ledger's users store in records: a business and the car skins owned.
//
// The ledger itself treats every value as opaque text. Encode gives the same bytes for the
// same value, because the stored text is handed back as the next change's Prev and compared
// byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"

namespace ledger {

// The value of a "biz:" record.
struct Business {
  std::string City;  // map identity; left out when empty
  std::string Plot;
  std::string Address;
  double X = 0;  // business door, blocks
  double Y = 0;
  std::string Kind;
  std::string Size;
  std::int64_t Price = 0;    // price paid
  std::int64_t Since = 0;    // Unix seconds from which the till fills
  std::int64_t Checked = 0;  // Unix seconds of the last theft or police draw; left out when 0

  std::string Encode() const;
  bool operator==(const Business&) const = default;
};
constexpr auto jsonFields(base::json::Tag<Business>) {
  using base::json::field;
  return std::tuple{field("city", &Business::City, true),
                    field("plot", &Business::Plot),
                    field("address", &Business::Address),
                    field("x", &Business::X),
                    field("y", &Business::Y),
                    field("kind", &Business::Kind),
                    field("size", &Business::Size),
                    field("price", &Business::Price),
                    field("since", &Business::Since),
                    field("checked", &Business::Checked, true)};
}

// ok is false for an empty value or one that does not decode; what decoded is returned anyway.
std::pair<Business, bool> ParseBusiness(std::string_view value);

// One size of business.json.
struct BusinessSize {
  std::string ID;
  std::int64_t Price = 0;
  std::int64_t Rate = 0;  // dollars per hour
  std::int64_t Cap = 0;   // largest till

  // What the till holds after seconds of filling: rate × seconds / 3600, at most Cap.
  std::int64_t Till(std::int64_t seconds) const;
};
constexpr auto jsonFields(base::json::Tag<BusinessSize>) {
  using base::json::field;
  return std::tuple{field("id", &BusinessSize::ID), field("price", &BusinessSize::Price),
                    field("rate", &BusinessSize::Rate), field("cap", &BusinessSize::Cap)};
}

// The value of a "skins:" record.
struct SkinsOwned {
  std::vector<std::string> Own;  // skin ids; none encodes as null

  std::string Encode() const;
};
constexpr auto jsonFields(base::json::Tag<SkinsOwned>) {
  return std::tuple{base::json::field("own", &SkinsOwned::Own)};
}

// The owned skins; nothing for an empty value or one that does not decode.
std::vector<std::string> ParseSkins(std::string_view value);

}  // namespace ledger
