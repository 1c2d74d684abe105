#include "sim/vehicles.h"

#include "base/file.h"
#include "base/format.h"

namespace sim {

namespace {

struct vehicleIndex {
  double Dt = 0;
  std::vector<std::string> Models;
  std::string PlayerDefault;
};

constexpr auto jsonFields(base::json::Tag<vehicleIndex>) {
  using base::json::field;
  return std::tuple{field("dt", &vehicleIndex::Dt), field("models", &vehicleIndex::Models),
                    field("player_default", &vehicleIndex::PlayerDefault)};
}

// What a model may hold beyond what the file format allows. Every other value, zero or
// negative included, steps without a NaN: the turn factor of a car at rest or with a zero
// turn_full_speed clamps, a body of no size is a point, a model without durability is a wreck.
struct carRule {
  bool (*ok)(const CarParams&);
  const char* text;  // after "car params <file>: "
};

constexpr carRule carRules[] = {
    // Contacts weigh the push and the impulse by mass: 0 or less divides 0 by 0.
    {[](const CarParams& p) { return p.Mass > 0; }, "mass must be positive"},
    // A collision test visits every fine cell under the body; a huge one would never end.
    {[](const CarParams& p) { return p.Length <= MaxBodyBlocks; }, "length must be at most 64 blocks"},
    {[](const CarParams& p) { return p.Width <= MaxBodyBlocks; }, "width must be at most 64 blocks"},
    // A factor beyond ±1 adds speed at every wall or kerb, and the sideways speed, which no
    // top speed limits, grows until it overflows into a NaN.
    {[](const CarParams& p) { return p.Bounce >= -1 && p.Bounce <= 1; }, "bounce must lie between -1 and 1"},
    {[](const CarParams& p) { return p.CurbSpeedKeep >= -1 && p.CurbSpeedKeep <= 1; },
     "curb_speed_keep must lie between -1 and 1"},
};

}  // namespace

bool safeModelName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

base::Result<CarParams> parseCarParams(std::string_view text, std::string_view source) {
  CarParams p;
  if (auto r = base::json::decodeInto(text, p); !r) return base::fail(base::wrap("parse car params", r.error()));
  for (const auto& rule : carRules) {
    if (!rule.ok(p)) return base::fail(base::format("car params %s: %s", source, rule.text));
  }
  return p;
}

base::Result<CarParams> LoadCarParams(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read car params", text.error()));
  return parseCarParams(*text, path);
}

base::Result<Vehicles> LoadVehicles(const std::string& dir) {
  auto text = base::readFile(base::joinPath(dir, "index.json"));
  if (!text) return base::fail(base::wrap("read vehicle index", text.error()));
  vehicleIndex idx;
  if (auto r = base::json::decodeInto(*text, idx); !r) return base::fail(base::wrap("parse vehicle index", r.error()));
  Vehicles v;
  v.Models.reserve(idx.Models.size());
  for (const auto& name : idx.Models) {
    if (!safeModelName(name)) {
      return base::fail(base::format("vehicle index: model name %q must not hold a path separator or \"..\"", name));
    }
    auto p = LoadCarParams(base::joinPath(dir, name + ".json"));
    if (!p) return base::fail(p.error());
    p->Dt = idx.Dt;
    if (name == idx.PlayerDefault) v.PlayerDefault = static_cast<std::int64_t>(v.Models.size());
    v.Models.push_back(std::move(*p));
  }
  if (v.PlayerDefault < 0) return base::fail(base::format("player_default %q is not a model", idx.PlayerDefault));
  return v;
}

}  // namespace sim
