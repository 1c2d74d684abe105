// The world view of one tick: every car, person on foot and walker, as the zones left them.
//
// The zone phase builds it once per tick; afterwards it is read-only and every feature reads
// it. find looks an entity up by identifier through an index that is built on the first
// lookup and again only when one of the lists has moved or changed size. Because that first
// lookup writes the index, call index() before several threads read the view at once.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "city/zone.h"
#include "traffic/walker.h"

namespace city {

// Which list of the view an entity stands in.
enum class viewKind : std::uint32_t { car = 0, foot = 1, people = 2 };

struct found {
  viewKind kind = viewKind::car;
  std::size_t pos = 0;
  bool ok = false;
};

struct world {
  std::vector<carView> cars;
  std::vector<personView> foot;  // the players' bodies on foot
  std::vector<traffic::Walker> people;

  // The list and position of the entity with this identifier. An identifier listed twice
  // finds its later entry (cars, then foot, then people). 0 is never found.
  found find(std::uint32_t id) const;
  // Builds the lookup index now, if it is not current.
  void index() const;
  // Empties the lists, keeping their storage.
  void clear();
  // Tells the view that its lists were rewritten in place: the next find builds the index anew.
  void changed() { indexed_ = false; }

 private:
  // Kind in the top bits, position in the rest.
  static constexpr std::uint32_t kindShift = 28;
  static constexpr std::uint32_t posMask = (std::uint32_t{1} << kindShift) - 1;

  struct sliceKey {
    const void* data = nullptr;
    std::size_t size = 0;
    friend bool operator==(const sliceKey&, const sliceKey&) = default;
  };
  std::array<sliceKey, 3> slices() const;
  bool at(std::uint32_t id, std::uint32_t code) const;

  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> idx_;      // sorted by identifier
  mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> sorting_;  // the sort's other buffer
  mutable std::array<sliceKey, 3> built_{};
  mutable bool indexed_ = false;
};

}  // namespace city
