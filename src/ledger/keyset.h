// KeySet: a set of names that only ever grows, each numbered in the order it came.
//
// A journal of a million entries holds a million idempotency keys, and replay looks each one
// up and inserts it; records and accounts are looked up by name on every entry. A node-based
// map pays allocations and a chain of cache misses per name; this set keeps the names' bytes
// one after another in large blocks that never move, and its table is one flat array of
// 8-byte open-addressed slots (part of the hash and the name's number), small enough to stay
// mostly in cache. An insert is one probe into the table and one append to the current block.
// The hash is computed once by the caller and serves both the look-up and the insert, and a
// caller that knows its next names early can fetch their slots ahead.
//
// The numbers are dense (0, 1, 2, ...), so what a name maps to lives in a plain vector
// indexed by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/table.h"

namespace ledger {

class KeySet {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static std::uint64_t hash(std::string_view name);

  // Fetches the name's slot into the cache ahead of find/insert.
  void prefetch(std::uint64_t h) const;
  // The name's number, or npos.
  std::size_t find(std::string_view name, std::uint64_t h) const;
  std::size_t find(std::string_view name) const { return find(name, hash(name)); }
  bool contains(std::string_view name, std::uint64_t h) const { return find(name, h) != npos; }
  bool contains(std::string_view name) const { return find(name) != npos; }
  // Adds a name that is not in the set yet; its number (the size before).
  std::size_t insert(std::string_view name, std::uint64_t h);
  // Room for n names without growing the table.
  void reserve(std::size_t n);
  std::size_t size() const { return places_.size(); }
  // The name numbered n.
  std::string_view name(std::size_t n) const;

 private:
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void grow(std::size_t slots);

  base::Table<std::uint64_t> slots_;       // a power of two in size, at most 3/4 full; 0 is empty
  std::vector<const char*> places_;        // by number: the name's length (4 bytes), then its bytes
  std::vector<base::Table<char>> blocks_;  // from the system, as the table: few page faults
  char* cur_ = nullptr;                    // the block short names go to
  std::size_t used_ = 0;                   // bytes taken in it
};

}  // namespace ledger
