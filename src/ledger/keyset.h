// KeySet: the set of applied idempotency keys, which only ever grows.
//
// A journal of a million entries holds a million keys, and replay looks each one up and
// inserts it. A node-based set pays two allocations and a few cache misses per key; this one
// keeps the key bytes one after another in large blocks that never move, and the table is one
// flat array of 8-byte open-addressed slots (part of the hash and where the key's bytes are),
// small enough to stay mostly in cache. An insert is one probe into the table and one append
// to the current block. The hash is computed once by the caller and serves both the look-up
// and the insert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ledger {

class KeySet {
 public:
  static std::uint64_t hash(std::string_view key);

  // Fetches the key's slot into the cache ahead of contains/insert.
  void prefetch(std::uint64_t h) const;
  bool contains(std::string_view key) const { return contains(key, hash(key)); }
  bool contains(std::string_view key, std::uint64_t h) const;
  // Adds a key that is not in the set yet.
  void insert(std::string_view key, std::uint64_t h);
  // Room for n keys without growing the table.
  void reserve(std::size_t n);
  std::size_t size() const { return size_ + long_.size(); }

  // Every key, in no particular order.
  template <class F>
  void forEach(F f) const {
    for (std::uint64_t s : slots_)
      if (s != 0) f(keyAt(s));
    for (const std::string& k : long_) f(std::string_view(k));
  }

 private:
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  std::string_view keyAt(std::uint64_t slot) const;
  // Copies the key into the blocks; its slot, or 0 when the blocks are full.
  std::uint64_t store(std::string_view key, std::uint64_t h);
  void grow(std::size_t slots);

  std::vector<std::uint64_t> slots_;  // a power of two in size, at most 3/4 full; 0 is empty
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;  // each key: its length (4 bytes), its bytes
  std::size_t used_ = 0;                         // bytes taken in the last block
  std::unordered_set<std::string> long_;  // keys too long for a block, and any past the blocks' reach
};

}  // namespace ledger
