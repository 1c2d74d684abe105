#include "city/jobs.h"

#include <algorithm>

namespace city {

const std::vector<Point>& givers(const Places& places, std::string_view giver) {
  // In jobGivers order.
  static constexpr std::array<std::vector<Point> Places::*, jobGivers.size()> lists{
      &Places::Post, &Places::Phones, &Places::Banks, &Places::Hospitals, &Places::Fire};
  auto it = std::find(jobGivers.begin(), jobGivers.end(), giver);
  return places.*lists[it == jobGivers.end() ? 0 : static_cast<std::size_t>(it - jobGivers.begin())];
}

base::Result<JobFiles> LoadJobs(const std::string& jobsPath, const std::string& tutorialPath) {
  JobFiles files;
  if (auto r = base::json::loadFile(jobsPath, jobsPath, files.Jobs); !r) return base::fail(r.error());
  if (auto r = base::json::loadFile(tutorialPath, tutorialPath, files.Tutorial); !r) return base::fail(r.error());
  return files;
}

}  // namespace city
