#include "city/gangs.h"

#include "base/file.h"
#include "base/format.h"

namespace city {

namespace {

// Maps, and the gangs within each list, are walked in identifier order, so the gang reported
// is the same on every start.
base::Result<void> checkGangs(const Gangs& g) {
  for (const auto& [mapID, m] : g.Maps) {
    for (const auto* weights : {&m.Members, &m.Phones}) {
      for (const auto& entry : *weights) {
        if (!g.List.contains(entry.first)) {
          return base::fail(base::format("gangs: map %s names unknown gang %q", mapID, entry.first));
        }
      }
    }
  }
  return {};
}

}  // namespace

base::Result<Gangs> LoadGangs(const std::string& path) {
  Gangs g;
  if (auto r = base::json::loadFile(path, "gangs", g); !r) return base::fail(r.error());
  if (auto r = checkGangs(g); !r) return base::fail(r.error());
  return g;
}

}  // namespace city
