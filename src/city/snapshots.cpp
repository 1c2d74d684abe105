/*
 * Turns one tick's world view into a datagram for each session whose slot is due. sendSnapshots
 * first runs ownViews, which encodes and files the entities, seals the grid and sorts the own
 * views; the encoder tasks then share that state read-only and write to their own sessions. For
 * one session, snapshotFor takes the own view, lets gatherNear rank the entities around it and
 * giveSlots place them, encodes against an acknowledged table from the history ring, and rebuilds
 * the slot table the next snapshot will consult. That order matters: the grid answers lookups only
 * after seal, and the slot table depends on what the encoder marked as sent.
 */
#include "city/snapshots.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "city/server.h"
#include "sim/contact.h"
#include "wire/quant.h"

namespace city {

namespace {

// Cells are looked up within this range of indexes, far beyond any map the loader accepts.
constexpr double maxInterestCell = 1 << 30;

// The table over the occupied cells serves a tick when it has at most this many cells per
// entity filed, or this many in all: beyond that the entities are few and far apart.
constexpr std::size_t denseCellsPerEntity = 4;
constexpr std::size_t denseCellsAlways = 4096;

// Keeps the value modulo 256 instead of saturating: 300 becomes 44 and -1 becomes 255.
std::uint8_t lowByte(std::int64_t v) { return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xff); }

}  // namespace

// Rounds down rather than toward zero, so cells on both sides of the origin have equal width: with
// radius 100, 1 lies in cell 0 and -1 in cell -1.
std::optional<std::int64_t> interestCell(double v, double radius) {
  // Written as a negated comparison so that a NaN radius is refused along with zero and negative
  // ones.
  if (!(radius > 0)) return std::nullopt;
  const double c = std::floor(v / radius);
  // Must precede the cast, because converting a NaN, infinite or oversized double to an integer is
  // undefined behaviour; the negation catches NaN.
  if (!(std::fabs(c) <= maxInterestCell)) return std::nullopt;
  return static_cast<std::int64_t>(c);
}

// Packs a cell into one number, cx in the upper half and cy in the lower, so keys sort by column
// and then by row.
std::uint64_t interestGrid::key(std::int64_t cx, std::int64_t cy) {
  // Cells lie within ±2^30 and lookups reach one beyond: both fit 32 bits once shifted.
  constexpr std::int64_t shift = std::int64_t{1} << 31;
  // The shift makes both halves non-negative; a negative cy would otherwise spread its sign bits
  // over cx. Cell (-1, 2) gives the halves 0x7fffffff and 0x80000002.
  return static_cast<std::uint64_t>(cx + shift) << 32 | static_cast<std::uint64_t>(cy + shift);
}

// Leaves the box, the grouped entities and the lookup tables of the last tick in place; the first
// add or seal resets the box, and seal refills the rest. Cells must not be read between clear and
// seal.
void interestGrid::clear(double radius) {
  radius_ = radius;
  filed_.clear();
}

// An entity whose position has no cell is dropped without a sign, so no session sees it. With an
// unusable radius that is the fate of all of them.
void interestGrid::add(const wire::Entity& e, double x, double y) {
  auto cx = interestCell(x, radius_), cy = interestCell(y, radius_);
  if (!cx || !cy) return;
  // An empty filed_ marks the first entity, which sets all four bounds whatever the last tick left
  // there; the push therefore comes after these tests.
  if (filed_.empty() || *cx < x0_) x0_ = *cx;
  if (filed_.empty() || *cx > x1_) x1_ = *cx;
  if (filed_.empty() || *cy < y0_) y0_ = *cy;
  if (filed_.empty() || *cy > y1_) y1_ = *cy;
  filed_.push_back({key(*cx, *cy), static_cast<std::uint32_t>(filed_.size()), e});
}

// Chooses between the table and the binary search from the size of the box, then has the chosen
// form fill ents_.
void interestGrid::seal() {
  // An inverted box has width and height 0 and contains no cell, so lookups in an empty grid come
  // back empty.
  if (filed_.empty()) x0_ = y0_ = 0, x1_ = y1_ = -1;
  const auto w = static_cast<std::uint64_t>(x1_ - x0_ + 1), h = static_cast<std::uint64_t>(y1_ - y0_ + 1);
  const std::uint64_t most = std::max(denseCellsAlways, denseCellsPerEntity * filed_.size());
  // Dividing tests the area without forming the product, and the empty test in front keeps w from
  // being 0 there. With a limit of 4096, a box 100 wide may be 40 high (4096 / 100 = 40), but not
  // 41.
  dense_ = filed_.empty() || (w <= most && h <= most / w);
  ents_.resize(filed_.size());
  if (dense_) {
    sealDense();
  } else {
    sealSparse();
  }
}

void interestGrid::sealDense() {
  // A counting sort: entities keep their filing order within a cell.
  const auto cols = static_cast<std::size_t>(x1_ - x0_ + 1);
  // One entry more than there are cells, so that the last cell also has a following start to end
  // at; an empty grid gets a single 0.
  starts_.assign(filed_.empty() ? 1 : cols * static_cast<std::size_t>(y1_ - y0_ + 1) + 1, 0);
  // Undoes the shift of key and numbers the cells row by row from the box's corner. cell computes
  // the same index, so the two must change together.
  auto slot = [&](std::uint64_t k) {
    const std::int64_t cx = static_cast<std::int64_t>(k >> 32), cy = static_cast<std::int64_t>(k & 0xffffffffu);
    constexpr std::int64_t shift = std::int64_t{1} << 31;
    return static_cast<std::size_t>(cy - shift - y0_) * cols + static_cast<std::size_t>(cx - shift - x0_);
  };
  // Counts go one place to the right, so the running sum turns them into starts. Cells holding 2,
  // 0 and 1 entities give 0, 2, 0, 1 and then 0, 2, 2, 3.
  for (const filed& f : filed_) ++starts_[slot(f.key) + 1];
  for (std::size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
  // Each copy advances its cell's start; in the same example the starts end as 2, 2, 3, 3, and the
  // shift below restores 0, 2, 2, 3.
  for (const filed& f : filed_) ents_[starts_[slot(f.key)]++] = f.e;
  // Each start now holds its cell's end: shift them back into place.
  for (std::size_t i = starts_.size() - 1; i > 0; --i) starts_[i] = starts_[i - 1];
  starts_[0] = 0;
}

// std::sort is not stable, so seq breaks ties to keep the filing order within a cell. keys_ and
// ents_ run in parallel, which lets a position found in one index the other.
void interestGrid::sealSparse() {
  std::sort(filed_.begin(), filed_.end(),
            [](const filed& a, const filed& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; });
  keys_.resize(filed_.size());
  for (std::size_t i = 0; i < filed_.size(); ++i) keys_[i] = filed_[i].key, ents_[i] = filed_[i].e;
}

// The result points into ents_ and holds until the grid is sealed again.
std::span<const wire::Entity> interestGrid::cell(std::int64_t cx, std::int64_t cy) const {
  if (dense_) {
    // Lookups around a player may step outside the box, where the index would run past the table
    // or land in another row.
    if (cx < x0_ || cx > x1_ || cy < y0_ || cy > y1_) return {};
    const std::size_t i = static_cast<std::size_t>(cy - y0_) * static_cast<std::size_t>(x1_ - x0_ + 1) +
                          static_cast<std::size_t>(cx - x0_);
    return std::span<const wire::Entity>(ents_).subspan(starts_[i], starts_[i + 1] - starts_[i]);
  }
  // For a cell nobody occupies both ends meet, which gives an empty span.
  auto [lo, hi] = std::equal_range(keys_.begin(), keys_.end(), key(cx, cy));
  return std::span<const wire::Entity>(ents_).subspan(static_cast<std::size_t>(lo - keys_.begin()),
                                                      static_cast<std::size_t>(hi - lo));
}

// Relies on assign leaving the entries sorted with one per entity. Slot 0 is a real slot, so
// callers test for a negative result, not for zero.
int slotTable::find(std::uint32_t id) const {
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), id, [](const entry& e, std::uint32_t v) { return e.id < v; });
  return it != entries_.end() && it->id == id ? it->slot : -1;
}

// An entity the encoder did not mark in the table gets no entry, so the next snapshot treats it as
// a newcomer.
int slotTable::assign(std::span<const wire::Slotted> sent, const wire::Table& table) {
  entries_.clear();
  for (std::size_t i = 0; i < sent.size() && i < wire::MaxSlots; ++i)
    if (table.Has[sent[i].Slot]) entries_.push_back({sent[i].ID, sent[i].Slot, static_cast<std::uint8_t>(i)});
  // Taken before duplicates go, so it may exceed size(). If entity 7 was sent in slot 3 and later
  // in slot 5, both count here, but find(7) returns 5.
  const int n = static_cast<int>(entries_.size());
  // Within one entity the later entry sorts first, because std::unique keeps the first of a run.
  std::sort(entries_.begin(), entries_.end(),
            [](const entry& a, const entry& b) { return a.id != b.id ? a.id < b.id : a.seq > b.seq; });
  entries_.erase(
      std::unique(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) { return a.id == b.id; }),
      entries_.end());
  return n;
}

// Integer division rounds down: 7 due give 0, raised to 1; 20 give 2; 100 on 8 threads give 8. The
// result must not be 0, since sendSnapshots uses it as its loop stride.
std::size_t encoderTasks(std::size_t due, std::size_t threads) {
  return std::max<std::size_t>(1, std::min(due / sessionsPerEncoder, threads));
}

// Clamps while the value is still signed; cast first, -1 would become a huge bound.
std::size_t entityBound(std::int64_t maxEntities) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(maxEntities, 0, wire::MaxSlots));
}

// Stops at the shorter of the two slot lists. Ammunition saturates (70000 is sent as 65535, a
// negative count as 0), while Weapon and Sel keep just their low byte.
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
  // A model outside the vehicle table has no full durability; full stays 0 and the shares below
  // are skipped, which avoids dividing by it.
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

// A person reuses two fields that mean damage on a car: Durability carries the weapon in hand and
// Sides the packed shot.
wire::Entity Server::personEntity(std::uint32_t id, std::int64_t look, double x, double y, double h, double down,
                                  double air, double level, bool hail, const sim::Vitals& vitals,
                                  const sim::Arms& arms) const {
  wire::Entity e;
  e.Kind = wire::KindPerson;
  e.ID = id;
  e.Model = lowByte(look);
  // Death takes precedence, so a dead person is not also flagged as down.
  std::uint8_t flags = vitals.Dead ? wire::FlagDead : (down > 0 ? wire::FlagDown : 0);
  if (vitals.Swing > 0) flags |= wire::FlagSwing;
  if (vitals.Hit > 0) flags |= wire::FlagHit;
  if (air > 0) flags |= wire::FlagAir;
  if (arms.Shots & 1) flags |= wire::FlagShot;
  if (level > 0.5) flags |= wire::FlagUpperPerson;
  // Comes after the flags above because it reads them: a person down or dead does not hail.
  if (hail && (flags & (wire::FlagDown | wire::FlagDead)) == 0) flags |= wire::FlagHail;
  e.Flags = flags;
  const bool armed = arms.Sel == 1 || arms.Sel == 2;
  // Sel counts from 1, so 1 and 2 pick slots 0 and 1; any other value means unarmed and sends 0.
  e.Durability = armed ? lowByte(arms.Slots[static_cast<std::size_t>(arms.Sel - 1)].Weapon) : 0;
  e.Sides = wire::PackShot(arms.ShotLen, arms.ShotAngle);
  e.X = wire::QuantPos(x);
  e.Y = wire::QuantPos(y);
  e.H = wire::QuantHeading(h);
  return e;
}

// Scales health to 0..255 with rounding: 50 of 100 is 127.5 and becomes 128.
std::uint8_t Server::healthByte(double h) const {
  const double full = combat.Health;
  if (!(full > 0)) return 0;
  const double share = std::clamp(h / full, 0.0, 1.0);
  // std::clamp lets NaN through, and rounding NaN gives no usable number, so it is caught here.
  return std::isnan(share) ? 0 : static_cast<std::uint8_t>(std::lround(255 * share));
}

void Server::fileEntity(const wire::Entity& e, double x, double y) { interest_.grid.add(e, x, y); }

// Works only after ownViews has sorted the list, and the pointer lasts until the next ownViews
// refills it. Null means the avatar is not in this tick's view.
Server::ownEntry* Server::ownOf(std::uint32_t id) {
  auto& owns = interest_.owns;
  auto it = std::lower_bound(owns.begin(), owns.end(), id, [](const ownEntry& o, std::uint32_t v) { return o.id < v; });
  return it != owns.end() && it->id == id ? &*it : nullptr;
}

// The entities of the view's cars and pedestrians, each encoded on its own (the encodings
// read only the view and the rules), in ranges on the pool; ownViews files them in order.
void Server::encodeViews(const city::world& w) {
  // Both arrays get their full size before the tasks start, so no task moves storage another is
  // writing to.
  interest_.cars.resize(w.cars.size());
  interest_.people.resize(w.people.size());
  const std::size_t all = w.cars.size() + w.people.size();
  const std::size_t tasks = std::max<std::size_t>(1, std::min(all / entitiesPerEncoder, pool->threads()));
  pool->run(tasks, [&](std::size_t t) {
    // Cars and people form one index range, and each task ends where the next begins: 1500
    // entities in 2 tasks split into 0..749 and 750..1499.
    for (std::size_t i = all * t / tasks; i < all * (t + 1) / tasks; ++i) {
      if (i < w.cars.size()) {
        interest_.cars[i] = carEntity(w.cars[i]);
        continue;
      }
      const traffic::Walker& k = w.people[i - w.cars.size()];
      interest_.people[i - w.cars.size()] =
          personEntity(k.ID, k.Look, k.X, k.Y, k.H, k.Down, k.Air, k.Level, k.Hail > 0, k.Vitals, k.Arms);
    }
  });
}

void Server::ownViews(const city::world& w) {
  interest_.grid.clear(cfg.InterestRadius);
  std::vector<ownEntry>& owns = interest_.owns;
  owns.clear();
  // The returned reference points into owns, so it must be filled before the next call, which may
  // move the storage.
  auto ownFor = [&](std::uint32_t id, session& ss) -> ownView& {
    owns.push_back({id, static_cast<std::uint32_t>(owns.size()), &ss, {}});
    return owns.back().v;
  };
  encodeViews(w);
  for (std::size_t i = 0; i < w.cars.size(); ++i) {
    const carView& c = w.cars[i];
    const wire::Entity& e = interest_.cars[i];
    // Filing order is cars, players on foot, pedestrians, then pickups; the grid keeps it within
    // each cell.
    fileEntity(e, c.State.X, c.State.Y);
    auto who = avatars.find(c.ID);
    if (who == avatars.end()) continue;
    ownView& o = ownFor(c.ID, *who->second);
    carOwn(o, c, e, *who->second);
    o.last = c.LastInput;
  }
  for (const personView& p : w.foot) {
    const sim::PersonState& s = p.State;
    fileEntity(personEntity(p.ID, p.Look, s.X, s.Y, s.H, s.Down, s.Air, s.Level, false, p.Vitals, p.Arms), s.X, s.Y);
    auto who = avatars.find(p.ID);
    if (who == avatars.end()) continue;
    ownView& o = ownFor(p.ID, *who->second);
    o.own.OnFoot = true;
    o.own.X = s.X;
    o.own.Y = s.Y;
    o.own.H = s.H;
    o.own.VX = static_cast<float>(s.VX);
    o.own.VY = static_cast<float>(s.VY);
    // On foot this field carries the Down value, not a vehicle's durability.
    o.own.Durability = static_cast<float>(s.Down);
    o.own.Air = static_cast<float>(s.Air);
    o.own.ID = p.ID;
    o.own.Model = lowByte(p.Look);
    o.own.Health = healthByte(p.Vitals.Health);
    o.own.Upper = s.Level > 0.5;
    ownArms(o.own, p.Arms);
    o.last = p.LastInput;
  }
  for (std::size_t i = 0; i < w.people.size(); ++i) fileEntity(interest_.people[i], w.people[i].X, w.people[i].Y);
  for (const auto& [id, m] : pickups) {
    wire::Entity e;
    e.Kind = wire::KindMoney;
    e.ID = id;
    e.Durability = 255;
    e.X = wire::QuantPos(m.X);
    e.Y = wire::QuantPos(m.Y);
    fileEntity(e, m.X, m.Y);
  }
  interest_.grid.seal();
  // By avatar for the encoders' lookups; of an avatar listed twice the later view counts.
  std::sort(owns.begin(), owns.end(),
            [](const ownEntry& a, const ownEntry& b) { return a.id != b.id ? a.id < b.id : a.seq > b.seq; });
  owns.erase(std::unique(owns.begin(), owns.end(), [](const ownEntry& a, const ownEntry& b) { return a.id == b.id; }),
             owns.end());
  // The player's part of the own view.
  for (ownEntry& o : owns) {
    o.v.own.Wanted = static_cast<std::uint8_t>(static_cast<std::uint64_t>(o.ss->wanted.level) & 0xFF);
    o.v.own.Cash = static_cast<std::uint32_t>(std::clamp<std::int64_t>(o.ss->cash, 0, 4294967295LL));
    // A player on foot already has the arms from the person view above; the others take them from
    // the session.
    if (!o.ss->onFoot) ownArms(o.v.own, o.ss->arms);
    o.v.own.Robbed = o.ss->robs.robbedNow;
    if (const auto& r = o.ss->robs.rob) {
      const std::uint64_t done = static_cast<std::uint32_t>(tick - r->start);
      // At least 1, so a rob of zero length does not divide by zero.
      const std::uint64_t span = std::max<std::uint32_t>(1, r->until - r->start);
      // Progress runs from 1 to 255 and is never 0 during a rob: 30 of 120 ticks give 63, and the
      // first tick gives 1.
      o.v.own.Robbing = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(done * 255 / span, 1, 255));
    }
  }
  // A passenger sees from the car ridden; a car out of sight leaves the last view standing.
  for (const auto& ss : sessions) {
    if (ss->hitch.ride == 0) continue;
    const carView* c = carIn(w, ss->hitch.ride);
    if (c == nullptr) continue;
    ownView& o = ss->rideOwn;
    // Cleared first because carOwn sets just part of the view; leftovers of an earlier ride would
    // show otherwise.
    o = {};
    carOwn(o, *c, carEntity(*c), *ss);
    o.own.Passenger = true;
    o.own.Wanted = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ss->wanted.level) & 0xFF);
    o.own.Cash = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ss->cash, 0, 4294967295LL));
    ownArms(o.own, ss->arms);
    // The acknowledged input is the passenger's own sequence from the session, not the car's
    // LastInput.
    o.last = ss->rideSeq;
  }
}

// Fills the part that comes from the car, plus health. Wanted level, cash, arms and the
// acknowledged input remain for the caller.
void Server::carOwn(ownView& o, const carView& c, const wire::Entity& e, const session& ss) const {
  o.own.X = c.State.X;
  o.own.Y = c.State.Y;
  o.own.H = c.State.H;
  o.own.VX = static_cast<float>(c.State.VX);
  o.own.VY = static_cast<float>(c.State.VY);
  o.own.Durability = static_cast<float>(c.State.Durability);
  o.own.ID = c.ID;
  o.own.Model = e.Model;
  o.own.Health = healthByte(ss.health);
  o.own.Raised = c.State.Raised > 0.5;
  o.own.Upper = c.State.Level > 0.5;
}

// Leaves ss.near sorted nearest first, which is the priority giveSlots follows. A position without
// a cell leaves it empty, and the snapshot then carries no entities.
void Server::gatherNear(session& ss, const wire::Own& own) {
  ss.near.clear();
  const double r = cfg.InterestRadius;
  auto cx = interestCell(own.X, r), cy = interestCell(own.Y, r);
  if (!cx || !cy) return;
  // The candidates are ranked as small keys pointing into the grid, which stays put while
  // the encoders run; only the chosen ones are copied out. The ranking compares the same
  // distances in the same order as it would on the entities themselves, so it picks and
  // orders them alike, ties included. Each encoder thread keeps its own key storage.
  struct candidate {
    double d2;
    const wire::Entity* e;
  };
  thread_local std::vector<candidate> found;
  found.clear();
  const double r2 = r * r;
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (const wire::Entity& e : interest_.grid.cell(*cx + dx, *cy + dy)) {
        const double ex = e.X / 64.0 - own.X, ey = e.Y / 64.0 - own.Y;
        const double d = ex * ex + ey * ey;
        // The radius test uses the true distance and only the rank is weighted. Four times the
        // square is twice the distance: a person 30 away ranks with 3600, behind a car 50 away
        // with 2500.
        if (d <= r2) found.push_back({e.Kind == wire::KindPerson ? 4 * d : d, &e});
      }
    }
  }
  const std::size_t k = std::min(entityBound(cfg.MaxEntities), found.size());
  // Orders just the first k places, which is cheaper than sorting all candidates when many are
  // found.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k), found.end(),
                    [](const candidate& a, const candidate& b) { return a.d2 < b.d2; });
  for (std::size_t i = 0; i < k; ++i) ss.near.push_back({found[i].d2, *found[i].e});
}

void Server::giveSlots(session& ss) {
  // Kept slots first, marked taken so newcomers go round them; then each candidate in order
  // takes its kept slot (once: an entity listed twice keeps it for its first listing) or the
  // lowest free slot from the last one given up.
  std::array<int, wire::MaxSlots> kept{};
  std::uint64_t taken = 0;
  ss.keep.clear();
  for (std::size_t i = 0; i < ss.near.size(); ++i) {
    kept[i] = ss.slots.find(ss.near[i].e.ID);
    if (kept[i] < 0) continue;
    // taken keeps its bit for the whole build, while the bit in keep is cleared once the slot is
    // handed out.
    taken |= std::uint64_t{1} << kept[i];
    ss.keep.bits |= std::uint64_t{1} << kept[i];
  }
  ss.ents.clear();
  std::size_t next = 0;
  for (std::size_t i = 0; i < ss.near.size(); ++i) {
    wire::Slotted s;
    static_cast<wire::Entity&>(s) = ss.near[i].e;
    if (kept[i] >= 0 && (ss.keep.bits >> kept[i] & 1) != 0) {
      s.Slot = static_cast<std::uint8_t>(kept[i]);
      ss.keep.bits &= ~(std::uint64_t{1} << kept[i]);
    } else {
      // Looks for free slots from next upwards; the bound avoids shifting a 64-bit value by 64,
      // which is undefined. With slots 0 and 2 kept, the first newcomer gets 1 and the second 3.
      const std::uint64_t free = next < wire::MaxSlots ? ~taken & (~std::uint64_t{0} << next) : 0;
      // With no slot left, this candidate and those ranked after it are not sent.
      if (free == 0) break;
      next = static_cast<std::size_t>(std::countr_zero(free));
      taken |= std::uint64_t{1} << next;
      s.Slot = static_cast<std::uint8_t>(next);
    }
    ss.ents.push_back(s);
  }
}

namespace {
// Tables kept back for reuse by one session: a snapshot is made and one is released per phase
// tick in the steady state, so a couple spare saves every allocation.
constexpr std::size_t spareTables = 2;
}  // namespace

// Ticks historySize apart share an entry, so the result may still hold an older snapshot, which
// the caller overwrites.
sentSnapshot& historyRing::at(std::uint32_t t) {
  std::unique_ptr<sentSnapshot>& e = e_[t % historySize];
  if (e) return *e;
  if (!spare_.empty()) {
    e = std::move(spare_.back());
    spare_.pop_back();
    // A reused table must not pass for the snapshot it once held; 0 is the value snapshotFor
    // treats as nothing acknowledged.
    e->tick = 0;
  } else {
    e = std::make_unique<sentSnapshot>();
  }
  return *e;
}

// Does not check that the entry belongs to tick i, so the caller must compare its tick. The shared
// empty snapshot spares callers a null test, and its initialisation is thread-safe under the
// language rules.
const sentSnapshot& historyRing::operator[](std::size_t i) const {
  static const sentSnapshot none{};
  const auto& e = e_[i % historySize];
  return e ? *e : none;
}

// The acknowledged snapshot itself stays, since it is the next baseline. An acked of 0 releases
// nothing.
void historyRing::release(std::uint32_t acked) {
  for (auto& e : e_) {
    if (!e || e->tick >= acked) continue;
    if (spare_.size() < spareTables) spare_.push_back(std::move(e));
    // Frees the table when the spares are full; after a move the pointer is already null.
    e.reset();
  }
}

std::size_t historyRing::tables() const {
  std::size_t n = 0;
  for (const auto& e : e_) n += e ? 1 : 0;
  return n;
}

// The count is -1 whenever no snapshot was made: before the welcome or during a metro trip the
// endpoint still builds a datagram, and without an own view there is none at all.
std::pair<std::optional<transport::Bytes>, int> Server::snapshotFor(base::TimePoint now, session& ss) {
  if (!ss.welcomed || ss.metro.trip) return {ss.ep.Build(now), -1};
  // A passenger's view is the car's, once seen.
  const ownView* seen = nullptr;
  if (ss.hitch.ride != 0) {
    // rideOwn may still describe an earlier ride, so its ID must match the car ridden now.
    if (ss.rideOwn.own.ID == ss.hitch.ride) seen = &ss.rideOwn;
  } else if (const ownEntry* found = ownOf(ss.avatar)) {
    seen = &found->v;
  }
  if (seen == nullptr) return {std::nullopt, -1};
  const ownView& own = *seen;
  gatherNear(ss, own.own);
  giveSlots(ss);
  const std::uint32_t t = tick;
  // Releasing before at lets a table freed here serve this very snapshot.
  ss.history.release(ss.acked);
  sentSnapshot& out = ss.history.at(t);
  const wire::Table* base = nullptr;
  if (ss.acked != 0) {
    const sentSnapshot& b = ss.history[ss.acked];
    // The tick test rejects an entry since reused by another tick. The address test covers an
    // acknowledged tick that shares its entry with t: encoding would overwrite the table it reads
    // from.
    if (b.tick == ss.acked && &b != &out) base = &b.table;
  }
  const wire::Snapshot snap{.Tick = t, .Baseline = ss.acked, .AckInput = own.last, .Own = own.own, .Entities = ss.ents};
  const std::span<const std::uint8_t> body = wire::EncodeSnapshot(ss.buf, snap, base, out.table);
  out.tick = t;
  // Must follow the encoding, which fills out.table with the slots actually sent.
  const int n = ss.slots.assign(ss.ents, out.table);
  const transport::Message msg{transport::TypeSnapshot, body};
  return {ss.ep.Build(now, std::span<const transport::Message>(&msg, 1)), n};
}

void Server::sendSnapshots(base::TimePoint now, const city::world& w, std::uint32_t slot) {
  // Runs even when no session is due, which also refreshes the passengers' stored views.
  ownViews(w);
  std::vector<session*>& due = interest_.due;
  due.clear();
  for (const auto& ss : sessions)
    if (ss->slot == slot) due.push_back(ss.get());
  if (due.empty()) return;
  const std::size_t tasks = encoderTasks(due.size(), pool->threads());
  std::atomic<std::int64_t> bytes{0}, snaps{0}, ents{0};
  pool->run(tasks, [&](std::size_t i) {
    // Sessions are dealt out by stride: with 20 due and 2 tasks, one takes the even positions and
    // the other the odd ones, so no session is touched twice.
    for (std::size_t j = i; j < due.size(); j += tasks) {
      session& ss = *due[j];
      auto [datagram, n] = snapshotFor(now, ss);
      // Bytes count only when the write succeeds; snapshots and entities count once encoded.
      if (datagram && ss.conn->write(*datagram)) bytes.fetch_add(static_cast<std::int64_t>(datagram->size()));
      if (n >= 0) {
        snaps.fetch_add(1);
        ents.fetch_add(n);
      }
    }
  });
  // The tasks add to atomics and the totals reach stats here, after the pool has run, so stats
  // needs no locking against them.
  stats.bytesOut += bytes.load();
  stats.snapshotsSent += snaps.load();
  stats.entitiesSent += ents.load();
}

}  // namespace city
