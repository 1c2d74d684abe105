// Public transport through the real binary: a bus round (on duty, passengers on at the first
// stop, off at the second for their fares) and a metro trip (the panel, the fare, no
// snapshots on the way, a body at the destination). The bots play the example scripts of
// tools/bot with -map on the map copy the test made.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "base/file.h"
#include "base/json.h"
#include "e2e/support/proc.h"
#include "traffic/driver.h"
#include "traffic/graph.h"

namespace {

using namespace std::chrono_literals;

const std::string source = std::string(CITY_SOURCE_DIR);
const std::string scripts = source + "/tools/bot/scripts/";

// A bundled JSON data file (a path under data/) with some values changed, written into dir.
std::string changedData(const std::string& dir, const std::string& file,
                        const std::function<void(base::json::Value&)>& change) {
  auto text = base::readFile(source + "/data/" + file);
  EXPECT_TRUE(text) << file;
  auto v = base::json::parse(text ? *text : "{}");
  EXPECT_TRUE(v) << file;
  change(*v);
  const std::string path = dir + "/" + std::filesystem::path(file).filename().string();
  EXPECT_TRUE(base::writeFile(path, base::json::dump(*v)));
  return path;
}

// Every first player spawns on the same spot; nobody else is about: no passers-by, no
// traffic. Stops are stocked however near the player they are.
std::string quietConfig(const std::string& dir) {
  return changedData(dir, "server/city.json", [](base::json::Value& c) {
    c["people"]["spawn_spread"] = 0;
    c["people"]["per_player"] = 0;
    c["people"]["spawn_min"] = 0;
    c["traffic"]["cars_per_player"] = 0;
  });
}

struct point {
  double x = 0, y = 0;
};

// Where the first player's avatar stands after its join.
point firstSpawn(const std::string& config, const std::vector<std::string>& hello) {
  e2e::Server s({"-config", config});
  std::vector<std::string> args = hello;
  args.insert(args.end(), {"-duration", "5", "-steps", "wait 1.5"});
  auto r = e2e::runBot(s, args, 30s);
  EXPECT_EQ(r.summaries.size(), 1u) << r.events;
  if (r.summaries.empty()) return {};
  return {r.summaries[0]["x"].get<double>(), r.summaries[0]["y"].get<double>()};
}

std::string copyMap(const std::string& dir, const std::function<void(base::json::Value&)>& change) {
  const std::string map = dir + "/map";
  std::filesystem::copy(source + "/data/map", map, std::filesystem::copy_options::recursive);
  auto places = base::json::parse(*base::readFile(map + "/places.json"));
  EXPECT_TRUE(places);
  change(*places);
  EXPECT_TRUE(base::writeFile(map + "/places.json", base::json::dump(*places)));
  return map;
}

// A stop `ahead` blocks past the spawn along the bus's lane, going straight on at the
// junctions, its waiting point on the nearest sidewalk.
base::json::Value stopAhead(const traffic::Graph& g, traffic::LaneSpot at, double ahead) {
  at.S += ahead;
  for (int hops = 0; hops < 8; ++hops) {
    const traffic::Edge& e = g.Edges[static_cast<std::size_t>(at.Edge)];
    if (at.S <= e.LaneLength()) break;
    const traffic::PointDir end = e.PointAt(e.LaneLength());
    std::int64_t next = -1;
    double best = 0.95;  // straight on, or nothing
    for (std::int64_t o : g.Out[static_cast<std::size_t>(e.V)]) {
      const traffic::PointDir start = g.Edges[static_cast<std::size_t>(o)].PointAt(0);
      if (const double dot = start.DX * end.DX + start.DY * end.DY; dot > best) best = dot, next = o;
    }
    EXPECT_GE(next, 0) << "no road straight on from the spawn";
    if (next < 0) break;
    at.S -= e.LaneLength();
    at.Edge = next;
  }
  const traffic::PointDir b = g.Edges[static_cast<std::size_t>(at.Edge)].PointAt(at.S);
  const traffic::WalkSpot w = g.NearestWalk(b.X, b.Y);
  const traffic::PointDir p = g.Edges[static_cast<std::size_t>(w.Edge)].WalkAt(w.S);
  return {{"x", p.X}, {"y", p.Y}, {"bx", b.X}, {"by", b.Y}, {"dx", b.DX}, {"dy", b.DY}};
}

TEST(Transport, ABusBoardsAtOneStopAndIsPaidAtTheNext) {
  const std::string dir = e2e::tempDir();
  const std::string config = quietConfig(dir);
  const point spawn = firstSpawn(config, {"-vehicle", "bus"});
  auto graph = traffic::Load(source + "/data/map");
  ASSERT_TRUE(graph) << graph.error().text();
  const traffic::LaneSpot lane = traffic::NearestLane(*graph, spawn.x, spawn.y);
  const base::json::Value first = stopAhead(*graph, lane, 8), second = stopAhead(*graph, lane, 30);
  const std::string map = copyMap(dir, [&](base::json::Value& p) {
    p["stops"] = base::json::Value::array({first, second});
  });
  // Two waiting at every stop; each of them pays $5 wherever it got on.
  const std::string jobs = changedData(dir, "jobs.json", [](base::json::Value& j) {
    j["bus"]["alight_share"] = 1;
    j["bus"]["min_ride"] = 5;
    j["bus"]["stop_time"] = 1;
    j["bus"]["wait_center"] = 2;
    j["bus"]["wait_edge"] = 2;
    j["bus"]["fare_base"] = 5;
    j["bus"]["fare_per_block"] = 0;
  });
  e2e::Server s({"-config", config, "-map", map, "-jobs", jobs}, dir);
  auto r = e2e::runBot(s, {"-vehicle", "bus", "-map", map, "-duration", "90", "-script", scripts + "bus.txt"}, 110s);
  EXPECT_EQ(r.status, 0) << r.events;
  ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
  EXPECT_NE(r.events.find("Stop, 2 got on · aboard 2/20"), std::string::npos) << r.events;
  EXPECT_NE(r.events.find("Stop: 2 got off, fares $10"), std::string::npos) << r.events;
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), 500 + 10);
}

// The longest stretch, in seconds, over which the bot's progress lines counted no new
// snapshot.
int longestQuiet(const std::string& events) {
  const std::regex re("progress (\\d+)s: \\d+/\\d+ welcomed, (\\d+) snapshots");
  std::istringstream lines(events);
  int best = 0, since = -1;
  long long last = -1;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    const int at = std::stoi(m[1]);
    const long long n = std::stoll(m[2]);
    if (n != last) since = at, last = n;
    best = std::max(best, at - since);
  }
  return best;
}

TEST(Transport, AMetroTripHasAFareNoSnapshotsOnTheWayAndABodyAtTheEnd) {
  const std::string dir = e2e::tempDir();
  const std::string config = quietConfig(dir);
  const point spawn = firstSpawn(config, {"-on-foot", "-vehicle", "sedan"});
  // Station 0 where the player stands, then the bundled stations.
  auto bundled = base::json::parse(*base::readFile(source + "/data/map/places.json"));
  ASSERT_TRUE(bundled);
  const base::json::Value to = (*bundled)["metro"][0];
  const std::string map = copyMap(dir, [&](base::json::Value& p) {
    base::json::Value list =
        base::json::Value::array({{{"x", spawn.x}, {"y", spawn.y}, {"name", "Здесь"}, {"name_en", "Here"}}});
    for (const auto& st : p["metro"]) list.push_back(st);
    p["metro"] = list;
  });
  auto metro = base::json::parse(*base::readFile(source + "/data/metro.json"));
  ASSERT_TRUE(metro);
  const double tx = to["x"].get<double>(), ty = to["y"].get<double>();
  const double secs =
      std::max((*metro)["time_min"].get<double>(),
               std::min((*metro)["time_max"].get<double>(),
                        std::hypot(tx - spawn.x, ty - spawn.y) * (*metro)["seconds_per_block"].get<double>()));
  ASSERT_GE(secs, 6) << "a trip long enough to see the quiet";
  e2e::Server s({"-config", config, "-map", map}, dir);
  auto r = e2e::runBot(
      s, {"-on-foot", "-vehicle", "sedan", "-map", map, "-duration", "120", "-script", scripts + "metro.txt"}, 140s);
  EXPECT_EQ(r.status, 0) << r.events;
  ASSERT_EQ(outcome(r), "passed ") << r.events << s.log();
  EXPECT_EQ(r.summaries[0]["cash"].get<std::int64_t>(), 500 - (*metro)["fare"].get<std::int64_t>());
  EXPECT_LE(std::hypot(r.summaries[0]["x"].get<double>() - tx, r.summaries[0]["y"].get<double>() - ty), 10)
      << "up at the destination";
  EXPECT_GE(longestQuiet(r.events), static_cast<int>(secs) - 2) << "no snapshots during the trip\n" << r.events;
}

}  // namespace
