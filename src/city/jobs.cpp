#include "city/jobs.h"

#include <algorithm>

#include "base/file.h"

namespace city {

namespace {

// One data file into its record; the errors name the file by the path it was given as.
template <class T>
base::Result<void> loadFile(const std::string& path, T& out) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read " + path, text.error()));
  if (auto r = base::json::decodeInto(*text, out); !r) return base::fail(base::wrap("parse " + path, r.error()));
  return {};
}

}  // namespace

const std::vector<Point>& givers(const Places& places, std::string_view giver) {
  // In jobGivers order.
  static constexpr std::array<std::vector<Point> Places::*, jobGivers.size()> lists{
      &Places::Post, &Places::Phones, &Places::Banks, &Places::Hospitals, &Places::Fire};
  auto it = std::find(jobGivers.begin(), jobGivers.end(), giver);
  return places.*lists[it == jobGivers.end() ? 0 : static_cast<std::size_t>(it - jobGivers.begin())];
}

base::Result<JobFiles> LoadJobs(const std::string& jobsPath, const std::string& tutorialPath) {
  JobFiles files;
  if (auto r = loadFile(jobsPath, files.Jobs); !r) return base::fail(r.error());
  if (auto r = loadFile(tutorialPath, files.Tutorial); !r) return base::fail(r.error());
  return files;
}

}  // namespace city
