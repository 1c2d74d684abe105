/*
 * Loads and checks the weapon list, then runs one body's arms against it. parseWeapons returns a
 * list only when every weapon passes the rule table. Arms keeps just weapon numbers and
 * ammunition, so Give and Fire look up the rest through Weapons::Get. Selections count from 1,
 * with 0 for fists, and slotOf turns them into array indexes.
 */
#include "sim/weapons.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"

namespace sim {

namespace {

struct weaponRule {
  bool (*ok)(const Weapon&);
  const char* text;  // after "weapon <id>: "
};

constexpr weaponRule weaponRules[] = {
    {[](const Weapon& w) { return w.Pellets > 0 && w.Range > 0 && w.Cooldown > 0 && w.AmmoMax > 0; },
     "pellets, range, cooldown and ammo_max must be positive"},
    {[](const Weapon& w) {
       // A grenade with speed 10 and fire_radius 3 but fuse 0 is refused here; any other
       // projectile passes without a fuse.
       return !w.Explosive() ||
              (w.Speed > 0 && (w.BlastRadius > 0 || w.FireRadius > 0) && (w.Projectile != "grenade" || w.Fuse > 0));
     },
     "an explosive needs speed, blast_radius or fire_radius (and a grenade a fuse)"},
    {[](const Weapon& w) { return !(w.FireRadius > 0) || w.FireTime > 0; }, "fire_radius needs fire_time"},
};

// The slot index (0 or 1) of a selection, or -1 for fists and anything outside the slots.
std::int64_t slotOf(std::int64_t sel) { return sel >= 1 && sel <= ArmsSlots ? sel - 1 : -1; }

}  // namespace

const Weapon* Weapons::Get(std::int64_t n) const {
  // Testing n < 1 first keeps a negative number from becoming a huge unsigned one; 0, the empty
  // slot's number, gives nullptr too.
  if (n < 1 || static_cast<std::uint64_t>(n) > List.size()) return nullptr;
  return &List[static_cast<std::size_t>(n - 1)];
}

std::int64_t Weapons::Index(std::string_view id) const {
  for (std::size_t i = 0; i < List.size(); ++i) {
    if (List[i].ID == id) return static_cast<std::int64_t>(i + 1);
  }
  return 0;
}

base::Result<Weapons> parseWeapons(std::string_view text) {
  Weapons w;
  if (auto r = base::json::decodeInto(text, w); !r) return base::fail(base::wrap("parse weapons", r.error()));
  if (w.List.empty() || w.List.size() > MaxWeapons || w.Slots < 1 || w.Slots > ArmsSlots) {
    return base::fail(base::format("weapons: need 1..250 weapons and 1..%d slots", ArmsSlots));
  }
  for (const auto& weapon : w.List) {
    for (const auto& rule : weaponRules) {
      if (!rule.ok(weapon)) return base::fail(base::format("weapon %q: %s", weapon.ID, rule.text));
    }
  }
  return w;
}

base::Result<Weapons> LoadWeapons(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return base::fail(base::wrap("read weapons", text.error()));
  return parseWeapons(*text);
}

std::optional<Slot> Arms::Give(const Weapons& w, std::int64_t n, std::int64_t ammo) {
  const Weapon* weapon = w.Get(n);
  if (weapon == nullptr || ammo <= 0) return std::nullopt;
  // Keeps the indexes below inside the array even for a list that did not come through
  // parseWeapons.
  const std::int64_t usable = std::clamp<std::int64_t>(w.Slots, 1, ArmsSlots);
  const std::int64_t most = weapon->AmmoMax;
  const std::int64_t fresh = std::min(ammo, most);
  for (std::int64_t i = 0; i < usable; ++i) {
    Slot& s = Slots[static_cast<std::size_t>(i)];
    // A refill leaves the selection alone. With a maximum of 30 and 20 held, 15 more gives 30 and
    // 5 more gives 25.
    if (s.Weapon != n) continue;
    // Written so that a huge ammo count cannot overflow the sum.
    s.Ammo = s.Ammo >= most - ammo ? most : s.Ammo + ammo;
    return std::nullopt;
  }
  for (std::int64_t i = 0; i < usable; ++i) {
    Slot& s = Slots[static_cast<std::size_t>(i)];
    if (s.Weapon != 0) continue;
    s = Slot{n, fresh};
    Sel = i + 1;
    return std::nullopt;
  }
  std::int64_t i = slotOf(Sel);
  // With fists selected, or slot 2 selected when only one is usable, the first slot is the one
  // replaced.
  if (i < 0 || i >= usable) i = 0;
  Slot old = Slots[static_cast<std::size_t>(i)];
  Slots[static_cast<std::size_t>(i)] = Slot{n, fresh};
  Sel = i + 1;
  return old;
}

const Weapon* Arms::Fire(const Weapons& w, double cooldownScale) {
  const std::int64_t i = slotOf(Sel);
  if (i < 0 || Wait > 0) return nullptr;
  Slot& s = Slots[static_cast<std::size_t>(i)];
  const Weapon* weapon = w.Get(s.Weapon);
  if (weapon == nullptr) return nullptr;
  s.Ammo -= 1;
  Wait = cooldownScale * weapon->Cooldown;
  // 255 wraps to 0, so the lowest bit still changes on that shot.
  Shots = static_cast<std::uint8_t>(Shots + 1u);
  if (s.Ammo <= 0) {
    // The last round removes the weapon and selects fists; the returned pointer stays good because
    // it points into the list, not the slot.
    s = Slot{};
    Sel = 0;
  }
  return weapon;
}

std::int64_t Arms::Held() const {
  const std::int64_t i = slotOf(Sel);
  return i < 0 ? 0 : Slots[static_cast<std::size_t>(i)].Weapon;
}

bool Arms::Armed() const {
  // Counts unselected slots too, so this can be true while Held returns 0.
  return std::any_of(Slots.begin(), Slots.end(), [](const Slot& s) { return s.Weapon != 0; });
}

void Arms::Select(std::int64_t sel) {
  if (sel == 0) {
    Sel = 0;
    return;
  }
  const std::int64_t i = slotOf(sel);
  if (i >= 0 && Slots[static_cast<std::size_t>(i)].Weapon != 0) Sel = sel;
}

std::vector<Slot> Arms::Empty() {
  std::vector<Slot> filled;
  // Goes through the whole array, whatever the list's usable slot count.
  for (Slot& s : Slots) {
    if (s.Weapon != 0) filled.push_back(s);
    s = Slot{};
  }
  Sel = 0;
  return filled;
}

}  // namespace sim
