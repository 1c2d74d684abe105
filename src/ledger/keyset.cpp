#include "ledger/keyset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace ledger {

namespace {

// A slot: the hash's top 24 bits, then 40 bits of 1 + the key's place in the blocks.
constexpr int placeBits = 40;
constexpr std::uint64_t placeMask = (std::uint64_t{1} << placeBits) - 1;
constexpr int blockShift = 20;
constexpr std::size_t blockBytes = std::size_t{1} << blockShift;
// Longer keys go to the plain set, so that a block wastes little at its end.
constexpr std::size_t longKey = 4096;
constexpr std::size_t firstSlots = 16;

std::uint64_t tagOf(std::uint64_t h) { return h >> placeBits << placeBits; }

}  // namespace

std::uint64_t KeySet::hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

void KeySet::prefetch(std::uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(h)]);
}

std::string_view KeySet::keyAt(std::uint64_t slot) const {
  const std::uint64_t place = (slot & placeMask) - 1;
  const char* at = blocks_[place >> blockShift].get() + (place & (blockBytes - 1));
  std::uint32_t len;
  std::memcpy(&len, at, sizeof len);
  return {at + sizeof len, len};
}

bool KeySet::contains(std::string_view key, std::uint64_t h) const {
  if (key.size() > longKey) return long_.contains(std::string(key));
  if (slots_.empty()) return false;
  const std::uint64_t tag = tagOf(h);
  for (std::size_t i = home(h);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    if (s == 0) break;
    if ((s & ~placeMask) == tag && keyAt(s) == key) return true;
  }
  // A key that found the blocks full is in the plain set.
  return !long_.empty() && long_.contains(std::string(key));
}

std::uint64_t KeySet::store(std::string_view key, std::uint64_t h) {
  const std::size_t need = sizeof(std::uint32_t) + key.size();
  if (blocks_.empty() || blockBytes - used_ < need) {
    if (blocks_.size() >= (placeMask >> blockShift)) return 0;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockBytes));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  const auto len = static_cast<std::uint32_t>(key.size());
  std::memcpy(at, &len, sizeof len);
  std::memcpy(at + sizeof len, key.data(), key.size());
  const std::uint64_t place = ((blocks_.size() - 1) << blockShift) + used_;
  used_ += need;
  return tagOf(h) | (place + 1);
}

void KeySet::insert(std::string_view key, std::uint64_t h) {
  const std::uint64_t s = key.size() > longKey ? 0 : store(key, h);
  if (s == 0) {
    long_.emplace(key);
    return;
  }
  if (4 * (size_ + 1) > 3 * slots_.size()) grow(std::max(firstSlots, 2 * slots_.size()));
  std::size_t i = home(h);
  while (slots_[i] != 0) i = next(i);
  slots_[i] = s;
  ++size_;
}

void KeySet::reserve(std::size_t n) {
  const std::size_t want = std::bit_ceil(std::max(firstSlots, (4 * n + 2) / 3));
  if (want > slots_.size()) grow(want);
}

void KeySet::grow(std::size_t slots) {
  std::vector<std::uint64_t> old(slots, 0);
  old.swap(slots_);
  for (std::uint64_t s : old) {
    if (s == 0) continue;
    std::size_t i = home(hash(keyAt(s)));
    while (slots_[i] != 0) i = next(i);
    slots_[i] = s;
  }
}

}  // namespace ledger
