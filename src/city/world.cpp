#include "city/world.h"

#include <algorithm>

namespace city {

std::array<world::sliceKey, 3> world::slices() const {
  return {sliceKey{cars.data(), cars.size()}, sliceKey{foot.data(), foot.size()},
          sliceKey{people.data(), people.size()}};
}

void world::clear() {
  cars.clear();
  foot.clear();
  people.clear();
  changed();
}

void world::index() const {
  if (indexed_ && built_ == slices()) return;
  // By identifier, equal identifiers in list order, so the last of a run is the later entry:
  // a radix sort, stable by nature, 11 bits of the identifier a pass. Identifiers are random,
  // so a comparison sort of a few thousand entries costs several times more.
  constexpr std::uint32_t bits = 11, digits = 1u << bits;
  std::array<std::array<std::uint32_t, digits>, 3> counts{};
  idx_.clear();
  auto addList = [&](const auto& list, std::uint32_t kind) {
    // Positions beyond the code's range cannot be named; no view comes near that size.
    const std::size_t n = std::min<std::size_t>(list.size(), posMask + std::size_t{1});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t id = list[i].ID;
      idx_.emplace_back(id, kind << kindShift | static_cast<std::uint32_t>(i));
      for (std::uint32_t d = 0; d < 3; ++d) ++counts[d][id >> (bits * d) & (digits - 1)];
    }
  };
  addList(cars, 0);
  addList(foot, 1);
  addList(people, 2);
  sorting_.resize(idx_.size());
  for (std::uint32_t d = 0; d < 3; ++d) {
    std::uint32_t at = 0;
    for (std::uint32_t& c : counts[d]) at += std::exchange(c, at);
    for (const auto& e : idx_) sorting_[counts[d][e.first >> (bits * d) & (digits - 1)]++] = e;
    idx_.swap(sorting_);
  }
  auto out = idx_.begin();
  for (auto it = idx_.begin(); it != idx_.end(); ++it) {
    if (std::next(it) != idx_.end() && std::next(it)->first == it->first) continue;
    *out++ = *it;
  }
  idx_.erase(out, idx_.end());
  built_ = slices();
  indexed_ = true;
}

bool world::at(std::uint32_t id, std::uint32_t code) const {
  const std::size_t pos = code & posMask;
  switch (code >> kindShift) {
    case 0: return pos < cars.size() && cars[pos].ID == id;
    case 1: return pos < foot.size() && foot[pos].ID == id;
    case 2: return pos < people.size() && people[pos].ID == id;
  }
  return false;
}

found world::find(std::uint32_t id) const {
  if (id == 0) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    index();
    auto it =
        std::lower_bound(idx_.begin(), idx_.end(), id, [](const auto& e, std::uint32_t k) { return e.first < k; });
    if (it == idx_.end() || it->first != id) return {};
    if (at(id, it->second)) return {static_cast<viewKind>(it->second >> kindShift), it->second & posMask, true};
    // The lists changed in place since the index was built: build it again, once.
    indexed_ = false;
  }
  return {};
}

}  // namespace city
