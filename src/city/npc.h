// NPC traffic and pedestrian population: the cars and pedestrians that exist only around the
// players.
//
// Every every_ticks ticks, after the snapshots, manageTraffic and managePeople (server.h)
// first remove what has drifted too far from every player and then top up, player by player,
// what is missing. The work of a call is bounded per player (spawn_per_round attempts of at
// most spawnTries placements, one patrol attempt), so a crowd on one spot or players far from
// every road cost no more than that. Every feature that makes or removes NPCs goes through
// the shared functions: spawnNPCModel makes one NPC car, removeNPC takes one away and forgets
// it in every table, npcModel draws a car model by weight, dressWalker gives a new pedestrian
// its traits and addWalker hands it to its zone. So the tables below always name exactly the
// cars the zones hold or are about to receive.
//
// All of it runs on the tick thread and draws only from the server's generator, in a fixed
// order, so one seed gives one city. New entities reach the zones through add and addWalker
// commands and appear in the world view from the next tick on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "city/config.h"
#include "city/grid.h"
#include "sim/vehicles.h"
#include "traffic/graph.h"

namespace city {

// Placements tried per spawn before it gives up until the next round.
inline constexpr int spawnTries = 20;
// A car whose driver gave up goes once every player is farther than this share of spawn_min.
inline constexpr double gaveUpShare = 0.8;
// Room kept between a new NPC car and any other car, beyond the new car's length.
inline constexpr double npcClearanceBlocks = 2;

// Distance from a point to the nearest player that counts (+infinity for none).
using nearestFn = std::function<double(double x, double y)>;

// The edges whose whole line (lane or sidewalk) lies nearer than r to some player of a grid:
// a placement on one of them always fails the players' distance test, so a round skips the
// point's measuring and takes only the draws the failed try takes. Found lazily per edge and
// kept for one call of a manager (the players stand still within it), and on into the next
// while the players stand exactly where they stood. Off (no edge known shut) unless a manager
// switched it on.
//
// A try reads one record of its edge: the line's length, whether the line takes nothing
// (lanes: a dead end or level 1; sidewalks: level 1), where its copy of the line lies and the
// stamps of the cover, side by side in one cache line; the copies of all lines lie in two
// flat arrays. Filled for the graph with the edge table (prepare).
struct edgeCover {
  const pointGrid* players = nullptr;  // on while set: the players the rounds' d measures
  double limit = 0;                    // d's limit (drop_radius)
  double r = 0;
  std::uint32_t gen = 0;
  std::vector<Point> at;  // the players of generation gen
  enum : std::uint8_t { once, shut, open };  // tried once; found shut; found open
  struct alignas(32) line {
    double length = 0;
    std::uint32_t seen = 0;                         // == gen: state holds for this call
    std::uint32_t first = 0, points = 0, cums = 0;  // the copy: pts and cum from first
    std::uint8_t state = once;
    bool none = false;  // nothing is placed on it
  };
  std::vector<line> edge;
  std::vector<traffic::Pt> pts;
  std::vector<double> cum;

  // The point at arc length s of the edge's line, as its Poly::At gives it.
  traffic::PointDir pointAt(const line& l, double s) const {
    return traffic::pointAlong(std::span(pts).subspan(l.first, l.points), std::span(cum).subspan(l.first, l.cums), s);
  }
  std::vector<std::pair<double, double>> spans;  // scratch of one segment
};

// The road graph's edge cells as flat arrays: the rounds look these up for every player.
// Built on first use from the graph's own index, so a look-up lists exactly the edges
// EdgesNear lists.
struct edgeTable {
  const traffic::Graph* graph = nullptr;  // built for this graph with this many edges
  std::size_t edges = 0;
  bool dense = false;  // else the graph's own look-up is used
  std::int64_t x0 = 0, y0 = 0, w = 0, h = 0;
  std::vector<int> start;  // cell (cx, cy): list[start[i] .. start[i + 1]), i = (cx - x0) * h + cy - y0
  std::vector<std::int32_t> list;
  std::vector<std::uint64_t> marks;  // all zero between look-ups

  // The edge lists of the squares looked up, by their cell range: the graph never changes, so
  // a range always gives the same list, and a player standing or moving within its cells
  // reuses its list round after round. A list unused for more than two manager calls goes
  // when the cache has grown past cap.
  struct range {
    std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool operator==(const range&) const = default;
  };
  struct rangeHash {
    std::size_t operator()(const range& r) const noexcept {
      std::uint64_t h = static_cast<std::uint64_t>(r.x0);
      for (std::int64_t v : {r.x1, r.y0, r.y1}) h = (h ^ static_cast<std::uint64_t>(v)) * 0x9e3779b97f4a7c15u;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  struct nearList {
    std::vector<std::int32_t> edges;
    std::uint64_t used = 0;  // the call that last read it
  };
  std::unordered_map<range, nearList, rangeHash> near;
  nearList* last = nullptr;  // the list of the last look-up, kept in near, and its cells
  range lastKey;
  std::vector<nearList> spare;  // storage of evicted lists
  std::uint64_t call = 0;       // bumped by every manager call
  std::size_t cap = 4096;
  nearList scratch;                       // a list not kept (no cells, or a sparse table)
  std::vector<std::int64_t> scratchWide;  // the graph's own look-up
};

struct npcState {
  std::unordered_set<std::uint32_t> npc;                      // NPC-driven cars; its size is the NPC car count
  std::unordered_set<std::uint32_t> parked;                   // cars standing with the brake on, nobody driving
  std::unordered_set<std::uint32_t> cops;                     // the police cars among npc
  std::unordered_map<std::uint32_t, std::int64_t> npcRiders;  // car -> NPC passengers in it

  // The model draw, fixed at start: each vehicle model's weight in model order, and the sum of
  // every weight of the settings' table (unknown model names included, as the draw counts them).
  std::vector<double> weights;
  double totalWeight = 0;
  std::int64_t policeModel = -1;  // the model named "police"; -1: no patrols

  // Scratch of the rounds, storage kept from round to round.
  std::vector<Point> players, cars, copsAt, people;
  pointGrid nearGrid, carGrid, copGrid;
  bool nearBuilt = false;  // nearGrid is built over players
  edgeCover laneCover, walkCover;
  edgeTable table;
  std::vector<bool> member;  // people[i] belongs to a gang
  std::vector<std::int64_t> edges;  // scratch of a look-up of the graph's edges
};

// The tables' fixed part for these settings and models.
npcState newNPCState(const TrafficConfig& t, const sim::Vehicles& v);

}  // namespace city
