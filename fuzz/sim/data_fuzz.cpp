// Any bytes through the vehicle model, person, combat and weapons decoders: an error or a
// record that keeps its loader's promises, never a crash. The first byte picks the decoder;
// an accepted vehicle model or person file then drives a few physics steps on a small map,
// so the sanitizers see every value the checks let through, and the states must stay free
// of NaN.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "mapdata/map.h"
#include "sim/car.h"
#include "sim/combat.h"
#include "sim/contact.h"
#include "sim/person.h"
#include "sim/vehicles.h"
#include "sim/weapons.h"

namespace {

const mapdata::Map& yard() {
  static const mapdata::Map m = [] {
    mapdata::Map g = mapdata::New("fuzz", 8, 8, 4);
    for (std::size_t i = 0; i < g.Fine.size(); ++i) g.Fine[i] = (i % 7 == 0) ? mapdata::Building : mapdata::Sidewalk;
    g.Reindex();
    return g;
  }();
  return m;
}

bool anyNaN(std::initializer_list<double> values) {
  for (double v : values)
    if (std::isnan(v)) return true;
  return false;
}

void driveCar(sim::CarParams p) {
  p.Dt = 1.0 / 30;
  if (!(p.Mass > 0 && p.Length <= sim::MaxBodyBlocks && p.Width <= sim::MaxBodyBlocks)) std::abort();
  sim::CarState a = sim::NewState(p, 4, 4, 0.5), b = sim::NewState(p, 4.5, 4.2, 2);
  for (int i = 0; i < 20; ++i) {
    sim::Step(p, a, sim::CarInput{1, (i % 3) - 1.0, i % 5 == 0}, yard());
    sim::Step(p, b, sim::CarInput{-1, 1, false}, yard());
    (void)sim::Resolve(p, a, p, b, yard());
    (void)sim::PersonCarOverlap(p, a, 0.3, b.X, b.Y);
  }
  for (const sim::CarState& s : {a, b})
    if (anyNaN({s.X, s.Y, s.H, s.VX, s.VY, s.Durability})) std::abort();
}

void walkPerson(const sim::PersonParams& p) {
  if (!(p.Radius <= sim::MaxBodyBlocks)) std::abort();
  sim::PersonState s{4, 4, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 20; ++i) sim::StepPerson(p, s, 1, (i % 3) - 1.0, i == 3, yard());
  if (anyNaN({s.X, s.Y, s.H, s.VX, s.VY, s.Down, s.Air})) std::abort();
}

void arm(const sim::Weapons& w) {
  if (w.List.empty() || w.List.size() > sim::MaxWeapons || w.Slots < 1 || w.Slots > sim::ArmsSlots) std::abort();
  sim::Arms a;
  for (std::int64_t n = 0; n <= static_cast<std::int64_t>(w.List.size()) + 1; ++n) {
    a.Give(w, n, 3);
    a.Wait = 0;
    (void)a.Fire(w, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto p = sim::parseCarParams(text, "model.json")) driveCar(*p);
      break;
    case 1:
      if (auto p = sim::parsePersonParams(text, "person.json")) walkPerson(*p);
      break;
    case 2:
      if (auto c = sim::parseCombat(text); c && !(c->Health > 0 && c->RespawnTime < c->BodyTime)) std::abort();
      break;
    default:
      if (auto w = sim::parseWeapons(text)) arm(*w);
      break;
  }
  return 0;
}
