#include "city/snapshots.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "city/server.h"
#include "sim/contact.h"
#include "wire/quant.h"

namespace city {

namespace {

// Cells are looked up within this range of indexes, far beyond any map the loader accepts.
constexpr double maxInterestCell = 1 << 30;

std::uint64_t cellKey(std::int64_t cx, std::int64_t cy) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(cy));
}

std::uint8_t lowByte(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xff); }

}  // namespace

std::optional<std::int64_t> interestCell(double v, double radius) {
  if (!(radius > 0)) return std::nullopt;
  const double c = std::floor(v / radius);
  if (!(std::fabs(c) <= maxInterestCell)) return std::nullopt;
  return static_cast<std::int64_t>(c);
}

std::size_t encoderTasks(std::size_t due, std::size_t threads) {
  return std::max<std::size_t>(1, std::min(due / sessionsPerEncoder, threads));
}

std::size_t entityBound(std::int64_t maxEntities) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(maxEntities, 0, wire::MaxSlots));
}

void ownArms(wire::Own& own, const sim::Arms& arms) {
  for (std::size_t i = 0; i < own.Slots.size() && i < arms.Slots.size(); ++i) {
    own.Slots[i].Weapon = lowByte(arms.Slots[i].Weapon);
    own.Slots[i].Ammo = static_cast<std::uint16_t>(std::clamp<std::int64_t>(arms.Slots[i].Ammo, 0, 65535));
  }
  own.Sel = lowByte(arms.Sel);
  own.Shots = arms.Shots;
  own.Shot = wire::PackShot(arms.ShotLen, arms.ShotAngle);
}

wire::Entity Server::carEntity(const carView& v) const {
  const bool known = v.Model >= 0 && static_cast<std::size_t>(v.Model) < vehicles.Models.size();
  const double full = known ? vehicles.Models[static_cast<std::size_t>(v.Model)].Durability : 0;
  wire::Entity e;
  e.Kind = wire::KindCar;
  e.ID = v.ID;
  // Skins are off: every car wears skin 0.
  e.Model = static_cast<std::uint8_t>(v.Model >= 0 ? v.Model % 16 : 0);
  const sim::CarState& s = v.State;
  e.Flags = static_cast<std::uint8_t>((s.Raised > 0.5 ? wire::FlagRaised : 0) | (v.Burning ? wire::FlagBurning : 0) |
                                      (v.Wreck ? wire::FlagWreck : 0) | (v.Siren ? wire::FlagSiren : 0) |
                                      (s.Level > 0.5 ? wire::FlagUpperCar : 0) | (v.Horn ? wire::FlagHorn : 0) |
                                      (v.Flash ? wire::FlagFlash : 0) | (v.LightsOff ? wire::FlagLightsOff : 0));
  if (full > 0) {
    e.Durability = wire::QuantShare(s.Durability / full);
    e.Sides = wire::PackSides(v.Sides[sim::SideFront] / full, v.Sides[sim::SideRear] / full,
                              v.Sides[sim::SideLeft] / full, v.Sides[sim::SideRight] / full);
  }
  e.X = wire::QuantPos(s.X);
  e.Y = wire::QuantPos(s.Y);
  e.H = wire::QuantHeading(s.H);
  return e;
}

wire::Entity Server::personEntity(std::uint32_t id, std::int64_t look, double x, double y, double h, double down,
                                  double air, double level, bool hail, const sim::Vitals& vitals,
                                  const sim::Arms& arms) const {
  wire::Entity e;
  e.Kind = wire::KindPerson;
  e.ID = id;
  e.Model = lowByte(look);
  std::uint8_t flags = vitals.Dead ? wire::FlagDead : (down > 0 ? wire::FlagDown : 0);
  if (vitals.Swing > 0) flags |= wire::FlagSwing;
  if (vitals.Hit > 0) flags |= wire::FlagHit;
  if (air > 0) flags |= wire::FlagAir;
  if (arms.Shots & 1) flags |= wire::FlagShot;
  if (level > 0.5) flags |= wire::FlagUpperPerson;
  if (hail && (flags & (wire::FlagDown | wire::FlagDead)) == 0) flags |= wire::FlagHail;
  e.Flags = flags;
  const bool armed = arms.Sel == 1 || arms.Sel == 2;
  e.Durability = armed ? lowByte(arms.Slots[static_cast<std::size_t>(arms.Sel - 1)].Weapon) : 0;
  e.Sides = wire::PackShot(arms.ShotLen, arms.ShotAngle);
  e.X = wire::QuantPos(x);
  e.Y = wire::QuantPos(y);
  e.H = wire::QuantHeading(h);
  return e;
}

std::uint8_t Server::healthByte(double h) const {
  const double full = combat.Health;
  if (!(full > 0)) return 0;
  const double share = std::clamp(h / full, 0.0, 1.0);
  return std::isnan(share) ? 0 : static_cast<std::uint8_t>(std::lround(255 * share));
}

void Server::fileEntity(const wire::Entity& e, double x, double y) {
  auto cx = interestCell(x, cfg.InterestRadius), cy = interestCell(y, cfg.InterestRadius);
  if (!cx || !cy) return;
  interest_.cells[cellKey(*cx, *cy)].push_back(e);
}

void Server::ownViews(const city::world& w) {
  for (auto& [key, list] : interest_.cells) list.clear();
  interest_.owns.clear();
  for (const carView& c : w.cars) {
    const wire::Entity e = carEntity(c);
    fileEntity(e, c.State.X, c.State.Y);
    auto who = avatars.find(c.ID);
    if (who == avatars.end()) continue;
    ownView& o = interest_.owns[c.ID];
    o.own = wire::Own{};
    o.own.X = c.State.X;
    o.own.Y = c.State.Y;
    o.own.H = c.State.H;
    o.own.VX = static_cast<float>(c.State.VX);
    o.own.VY = static_cast<float>(c.State.VY);
    o.own.Durability = static_cast<float>(c.State.Durability);
    o.own.ID = c.ID;
    o.own.Model = e.Model;
    o.own.Health = healthByte(who->second->health);
    o.own.Raised = c.State.Raised > 0.5;
    o.own.Upper = c.State.Level > 0.5;
    o.last = c.LastInput;
  }
  for (const personView& p : w.foot) {
    const sim::PersonState& s = p.State;
    fileEntity(personEntity(p.ID, p.Look, s.X, s.Y, s.H, s.Down, s.Air, s.Level, false, p.Vitals, p.Arms), s.X, s.Y);
    if (!avatars.contains(p.ID)) continue;
    ownView& o = interest_.owns[p.ID];
    o.own = wire::Own{};
    o.own.OnFoot = true;
    o.own.X = s.X;
    o.own.Y = s.Y;
    o.own.H = s.H;
    o.own.VX = static_cast<float>(s.VX);
    o.own.VY = static_cast<float>(s.VY);
    o.own.Durability = static_cast<float>(s.Down);
    o.own.Air = static_cast<float>(s.Air);
    o.own.ID = p.ID;
    o.own.Model = lowByte(p.Look);
    o.own.Health = healthByte(p.Vitals.Health);
    o.own.Upper = s.Level > 0.5;
    ownArms(o.own, p.Arms);
    o.last = p.LastInput;
  }
  for (const traffic::Walker& k : w.people)
    fileEntity(personEntity(k.ID, k.Look, k.X, k.Y, k.H, k.Down, k.Air, k.Level, k.Hail > 0, k.Vitals, k.Arms), k.X,
               k.Y);
  // The player's part of the own view. Robberies and the wanted level are not run here, so
  // both stay 0.
  for (auto& [id, o] : interest_.owns) {
    const session& ss = *avatars.at(id);
    o.own.Cash = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ss.cash, 0, 4294967295LL));
    if (!ss.onFoot) ownArms(o.own, ss.arms);
  }
}

void Server::gatherNear(session& ss, const wire::Own& own) {
  ss.near.clear();
  const double r = cfg.InterestRadius;
  auto cx = interestCell(own.X, r), cy = interestCell(own.Y, r);
  if (!cx || !cy) return;
  const double r2 = r * r;
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      auto cell = interest_.cells.find(cellKey(*cx + dx, *cy + dy));
      if (cell == interest_.cells.end()) continue;
      for (const wire::Entity& e : cell->second) {
        const double ex = e.X / 64.0 - own.X, ey = e.Y / 64.0 - own.Y;
        const double d = ex * ex + ey * ey;
        if (d <= r2) ss.near.push_back({e.Kind == wire::KindPerson ? 4 * d : d, e});
      }
    }
  }
  const std::size_t k = std::min(entityBound(cfg.MaxEntities), ss.near.size());
  std::partial_sort(ss.near.begin(), ss.near.begin() + static_cast<std::ptrdiff_t>(k), ss.near.end(),
                    [](const nearEntity& a, const nearEntity& b) { return a.d2 < b.d2; });
  ss.near.resize(k);
}

void Server::giveSlots(session& ss) {
  ss.keep.clear();
  std::array<bool, wire::MaxSlots> taken{};
  for (const nearEntity& c : ss.near) {
    auto it = ss.slots.find(c.e.ID);
    if (it == ss.slots.end() || it->second >= wire::MaxSlots) continue;
    ss.keep[c.e.ID] = it->second;
    taken[it->second] = true;
  }
  ss.ents.clear();
  std::size_t next = 0;
  for (const nearEntity& c : ss.near) {
    wire::Slotted s;
    static_cast<wire::Entity&>(s) = c.e;
    if (auto k = ss.keep.find(c.e.ID); k != ss.keep.end()) {
      s.Slot = k->second;
      ss.keep.erase(k);  // an entity listed twice keeps its slot once
    } else {
      while (next < wire::MaxSlots && taken[next]) ++next;
      if (next >= wire::MaxSlots) break;
      taken[next] = true;
      s.Slot = static_cast<std::uint8_t>(next);
    }
    ss.ents.push_back(s);
  }
}

std::pair<std::optional<transport::Bytes>, int> Server::snapshotFor(base::TimePoint now, session& ss) {
  if (!ss.welcomed) return {ss.ep.Build(now), -1};
  auto it = interest_.owns.find(ss.avatar);
  if (it == interest_.owns.end()) return {std::nullopt, -1};
  const ownView& own = it->second;
  gatherNear(ss, own.own);
  giveSlots(ss);
  const std::uint32_t t = tick;
  sentSnapshot& out = ss.history[t % historySize];
  const wire::Table* base = nullptr;
  if (ss.acked != 0) {
    const sentSnapshot& b = ss.history[ss.acked % historySize];
    if (b.tick == ss.acked && &b != &out) base = &b.table;
  }
  const wire::Snapshot snap{.Tick = t, .Baseline = ss.acked, .AckInput = own.last, .Own = own.own, .Entities = ss.ents};
  const std::span<const std::uint8_t> body = wire::EncodeSnapshot(ss.buf, snap, base, out.table);
  out.tick = t;
  ss.slots.clear();
  int n = 0;
  for (const wire::Slotted& e : ss.ents) {
    if (!out.table.Has[e.Slot]) continue;
    ss.slots[e.ID] = e.Slot;
    ++n;
  }
  const transport::Message msg{transport::TypeSnapshot, body};
  return {ss.ep.Build(now, std::span<const transport::Message>(&msg, 1)), n};
}

void Server::sendSnapshots(base::TimePoint now, const city::world& w, std::uint32_t slot) {
  ownViews(w);
  std::vector<session*>& due = interest_.due;
  due.clear();
  for (const auto& ss : sessions)
    if (ss->slot == slot) due.push_back(ss.get());
  if (due.empty()) return;
  const std::size_t tasks = encoderTasks(due.size(), pool->threads());
  std::atomic<std::int64_t> bytes{0}, snaps{0}, ents{0};
  pool->run(tasks, [&](std::size_t i) {
    for (std::size_t j = i; j < due.size(); j += tasks) {
      session& ss = *due[j];
      auto [datagram, n] = snapshotFor(now, ss);
      if (datagram && ss.conn->write(*datagram)) bytes.fetch_add(static_cast<std::int64_t>(datagram->size()));
      if (n >= 0) {
        snaps.fetch_add(1);
        ents.fetch_add(n);
      }
    }
  });
  stats.bytesOut += bytes.load();
  stats.snapshotsSent += snaps.load();
  stats.entitiesSent += ents.load();
}

}  // namespace city
