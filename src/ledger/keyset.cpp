/*
 * Looks a name up by probing slots_ from its hash: a slot gives a number, the number a pointer in
 * places_, the pointer length-prefixed bytes in names_. Inserting stores the bytes, then the
 * pointer, then the slot, growing the table in between when it gets too full. Names are never
 * removed, so a probe can stop at the first empty slot.
 */
#include "ledger/keyset.h"

#include "base/table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace ledger {

namespace {

// A slot: the hash's top 24 bits, then 40 bits of 1 + the name's number.
constexpr int numberBits = 40;
constexpr std::uint64_t numberMask = (std::uint64_t{1} << numberBits) - 1;
constexpr std::size_t blockBytes = std::size_t{2} << 20;  // a huge page
constexpr std::size_t firstSlots = 16;

// Clears the low 40 bits: 0xABCDEF0123456789 gives 0xABCDEF0000000000. home takes the low bits, so
// names that collide there still mostly differ in their tags.
std::uint64_t tagOf(std::uint64_t h) { return h >> numberBits << numberBits; }

}  // namespace

void faultIn(const std::vector<Untouched>& regions, std::stop_token stop) {
  const auto page = static_cast<std::uintptr_t>(base::pageBytes());
  constexpr std::uintptr_t step = std::uintptr_t{2} << 20;
  for (const Untouched& r : regions) {
    // Whole pages only: a page partly in use is faulted in already.
    std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(r.at) + page - 1) & ~(page - 1);
    // With 4096-byte pages, 10000 bytes at address 5000 give at 8192 and end 12288, so one page; a
    // region holding no whole page is skipped.
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(r.at) + r.bytes) & ~(page - 1);
    for (; at < end; at += std::min(step, end - at)) {
      if (stop.stop_requested()) return;
      base::faultInNow(reinterpret_cast<void*>(at), std::min(step, end - at));
    }
  }
}

void KeySet::prefetch(std::uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(h)]);
}

char* Texts::take(std::size_t n) {
  bytes_ += n;
  // That is, over 128 KiB. cur_ stays as it was, so later short texts go on filling the current
  // block.
  if (n > blockBytes / 16) {
    // A long text gets a block of its own, so a block wastes little at its end.
    blocks_.emplace_back(n);
    return blocks_.back().begin();
  }
  if (!cur_ || curBytes_ - used_ < n) {
    blocks_.emplace_back(blockBytes);
    cur_ = blocks_.back().begin();
    curBytes_ = blockBytes;
    used_ = 0;
  }
  char* at = cur_ + used_;
  used_ += n;
  return at;
}

void Texts::reserve(std::size_t bytes) {
  if (cur_ && curBytes_ - used_ >= bytes) return;
  blocks_.emplace_back(bytes);
  cur_ = blocks_.back().begin();
  curBytes_ = bytes;
  used_ = 0;
}

void Texts::untouched(std::vector<Untouched>& out) const {
  if (cur_ && used_ < curBytes_) out.push_back({cur_ + used_, curBytes_ - used_});
}

std::string_view KeySet::name(std::size_t n) const {
  const char* at = places_[n];
  std::uint32_t len;
  std::memcpy(&len, at, sizeof len);
  return {at + sizeof len, len};
}

std::size_t KeySet::find(std::string_view name, std::uint64_t h) const {
  if (slots_.empty()) return npos;
  const std::uint64_t tag = tagOf(h);
  for (std::size_t i = home(h);; i = next(i)) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return npos;
    // The tag spares most reads of the names' bytes, but equal tags may still belong to different
    // names.
    if ((s & ~numberMask) == tag && this->name((s & numberMask) - 1) == name) return (s & numberMask) - 1;
  }
}

// Does not look for a duplicate, which would get a second number. h must be hash(name), since grow
// computes it again from the stored bytes.
std::size_t KeySet::insert(std::string_view name, std::uint64_t h) {
  // Names come from entries, whose texts are far shorter than the 4-byte length allows.
  if (name.size() > UINT32_MAX) throw std::length_error("ledger: name longer than 4 GiB");
  char* at = names_.take(sizeof(std::uint32_t) + name.size());
  const auto len = static_cast<std::uint32_t>(name.size());
  std::memcpy(at, &len, sizeof len);
  std::memcpy(at + sizeof len, name.data(), name.size());
  const std::size_t n = places_.size();
  places_.push_back(at);
  // The new name is counted already: the 13th makes 52 > 48 and takes 16 slots to 32. home depends
  // on the table's size, so the probe has to come after this.
  if (4 * places_.size() > 3 * slots_.size()) grow(std::max(firstSlots, 2 * slots_.size()));
  std::size_t i = home(h);
  while (slots_[i] != 0) i = next(i);
  slots_[i] = tagOf(h) | (n + 1);
  return n;
}

void KeySet::reserve(std::size_t n, std::size_t nameBytes) {
  // A power of two, as home's mask needs: 100 names call for 134 slots and get 256.
  const std::size_t want = std::bit_ceil(std::max(firstSlots, (4 * n + 2) / 3));
  if (want > slots_.size()) grow(want);
  places_.reserve(n);
  if (nameBytes > 0) names_.reserve(nameBytes + n * sizeof(std::uint32_t));
}

void KeySet::untouched(std::vector<Untouched>& out) const {
  if (!slots_.empty())
    out.push_back({const_cast<std::uint64_t*>(slots_.begin()), slots_.size() * sizeof(std::uint64_t)});
  if (places_.capacity() > places_.size()) {
    out.push_back({const_cast<const char**>(places_.data() + places_.size()),
                   (places_.capacity() - places_.size()) * sizeof(const char*)});
  }
  names_.untouched(out);
}

void KeySet::grow(std::size_t slots) {
  base::Table<std::uint64_t> old(slots);
  std::swap(old, slots_);
  for (std::uint64_t s : old) {
    if (s == 0) continue;
    // A slot keeps only the hash's top bits and home needs the low ones, so the name is hashed
    // again; the slot's value holds for any table size.
    std::size_t i = home(hash(name((s & numberMask) - 1)));
    while (slots_[i] != 0) i = next(i);
    slots_[i] = s;
  }
}

}  // namespace ledger
