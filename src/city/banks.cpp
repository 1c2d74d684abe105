/*
 * Loads the bank list, then derives from it the bank of each place and the order of accounts. A
 * missing file becomes an empty optional, which the other two functions answer with blank branches
 * or an empty list.
 */
#include "city/banks.h"

#include <cmath>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "city/pick.h"

namespace city {

base::Result<std::optional<Banks>> LoadBanks(const std::string& path) {
  if (base::missing(path))
    return std::optional<Banks>{};
  Banks b;
  if (auto r = base::json::loadFile(path, "banks", b); !r) return base::fail(r.error());
  for (const BankInfo& k : b.List)
    if (k.ID.empty() || k.ID.find(':') != std::string::npos) return base::fail(base::format("banks: bad id %q", k.ID));
  return std::optional<Banks>{std::move(b)};
}

namespace {

// An empty string among the cities matches every map, since any text starts with it.
bool eligible(const BankInfo& k, std::string_view mapID) {
  if (k.Cities.empty()) return true;
  for (const std::string& c : k.Cities)
    if (mapID.starts_with(c)) return true;
  return false;
}

}  // namespace

std::vector<std::string> assignBranches(const std::optional<Banks>& banks, std::size_t n, std::string_view mapID) {
  std::vector<std::string> out(n);
  if (!banks) return out;
  // Keyed by id, so a bank listed twice counts once, with the share of its last eligible listing.
  std::map<std::string, double> weights;
  for (const BankInfo& k : banks->List)
    if (eligible(k, mapID)) weights[k.ID] = k.Share;
  if (weights.empty()) return out;
  constexpr double goldenStep = 0.6180339887498949;
  for (std::size_t i = 0; i < n; ++i) {
    // The fractional part serves as the draw in [0, 1): places 0, 1 and 2 get about 0.309, 0.927
    // and 0.545, spread out without a random source.
    const double v = (static_cast<double>(i) + 0.5) * goldenStep;
    out[i] = pick(weights, v - std::floor(v));
  }
  return out;
}

std::vector<std::string> accountOrder(const std::optional<Banks>& banks) {
  std::vector<std::string> out;
  if (!banks) return out;
  std::unordered_set<std::string> seen;
  for (const BankInfo& k : banks->List)
    if (seen.insert(k.ID).second) out.push_back(k.ID);
  return out;
}

}  // namespace city
