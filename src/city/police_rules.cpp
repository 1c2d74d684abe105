/*
 * Decodes the police rules into a fresh value and hands it out only after checkPolice has passed
 * it.
 */
#include "city/police_rules.h"

#include "base/file.h"
#include "base/format.h"

namespace city {

namespace {

base::Result<void> checkPolice(const PoliceRules& p) {
  // Three absent lists would agree at length zero, hence the separate test for empty levels.
  if (p.Levels.empty() || p.ChaseCars.size() != p.Levels.size() || p.Fines.size() != p.Levels.size()) {
    return base::fail("police rules: levels, chase_cars and fines need one entry per level");
  }
  for (const Squad& s : p.Squads) {
    if (s.Model.empty() || s.Cars <= 0 || s.Levels.empty()) {
      return base::fail(base::format("police rules: squad %q needs a model, cars and levels", s.ID));
    }
  }
  const Interval<double>& share = p.SearchShare;
  // The negated form also refuses a NaN bound, and an absent share, [0, 0], passes.
  if (!(share.Low >= 0 && share.High <= 1 && share.Low <= share.High)) {
    return base::fail("police rules: search_share must be 0 <= low <= high <= 1");
  }
  return {};
}

}  // namespace

base::Result<PoliceRules> LoadPolice(const std::string& path) {
  PoliceRules p;
  if (auto r = base::json::loadFile(path, "police rules", p); !r) return base::fail(r.error());
  if (auto r = checkPolice(p); !r) return base::fail(r.error());
  return p;
}

}  // namespace city
