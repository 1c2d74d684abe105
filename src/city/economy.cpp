/*
 * Loads the money rules from JSON and refuses robbery shares outside 0..1 or upside down, or
 * negative protected cash; zeros from absent keys pass.
 */
#include "city/economy.h"

#include "base/file.h"

namespace city {

base::Result<Economy> LoadEconomy(const std::string& path) {
  Economy e;
  if (auto r = base::json::loadFile(path, "economy", e); !r) return base::fail(r.error());
  bool sharesOk = e.RobMin >= 0 && e.RobMax <= 1 && e.RobMin <= e.RobMax;
  if (!sharesOk || e.ProtectedCash < 0)
    return base::fail("economy: rob share must be within 0..1 and protected cash not negative");
  return e;
}

}  // namespace city
