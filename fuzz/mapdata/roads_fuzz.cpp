// Any bytes as roads.json and traffic.json (split at the first 0 byte): an error or a graph
// whose queries answer without crashing, whatever numbers the files hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "traffic/graph.h"

namespace {

const std::string& dir() {
  // Runs once per process, so every input overwrites the same two files; mkdtemp fills in the X's
  // in place, so tmpl must be a writable array.
  static const std::string d = [] {
    char tmpl[] = "/tmp/fuzz-roads-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::size_t cut = all.find('\0');
  // With no 0 byte, cut is npos: roads takes the whole input and lights a small fixed text. Bytes
  // a, 0, b give roads "a" and lights "b"; later 0 bytes stay in lights.
  std::string roads = all.substr(0, cut),
              lights = cut == std::string::npos ? "{\"lights\":{\"green\":1}}" : all.substr(cut + 1);
  if (!base::writeFile(dir() + "/roads.json", roads) || !base::writeFile(dir() + "/traffic.json", lights)) std::abort();
  auto g = traffic::Load(dir());
  if (!g) return 0;
  for (std::size_t n = 0; n < g->Nodes.size(); ++n)
    for (std::int64_t e : g->Out[n])
      if (e < 0 || static_cast<std::size_t>(e) >= g->Edges.size()) std::abort();
  for (const traffic::Edge& e : g->Edges) {
    // The size is cast to signed so that a negative LightArm stays negative and passes; only an
    // index at or past the end of Arms aborts.
    if (e.LightArm >= static_cast<std::int64_t>(g->Arms.size())) std::abort();
    (void)e.PointAt(e.LaneLength() / 2);
    (void)e.WalkAt(-1);
    (void)e.LanePoly.Project(0, 0, 1, 5);
    (void)traffic::Turn(e.LanePoly, e.WalkPoly);
  }
  const double probes[][3] = {{0, 0, 10}, {100, 100, 1e9}, {-5, 3, 0}};
  for (const auto& p : probes) {
    auto near = g->EdgesNear(p[0], p[1], p[2]);
    int calls = 0;
    // The callback answers false for the first 100 calls and true from the 101st.
    g->LitArmsNear(p[0], p[1], p[2], [&](const traffic::Arm&) { return ++calls > 100; });
    (void)g->NearestWalkNear(p[0], p[1], p[2]);
  }
  (void)g->NearestWalk(1, 1);
  (void)g->Cycle.Colour(1, 12.5);
  return 0;
}
