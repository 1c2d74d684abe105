// KeySet: a set of names that only ever grows, each numbered in the order it came.
//
// A journal of a million entries holds a million idempotency keys, and replay looks each one
// up and inserts it; records and accounts are looked up by name on every entry. A node-based
// map pays allocations and a chain of cache misses per name; this set keeps the names' bytes
// one after another in large blocks that never move (Texts), and its table is one flat array of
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
#include <cstring>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/table.h"

namespace ledger {

// Memory taken from the system and not touched yet, which a caller may have the system fault
// in ahead of its use (on another thread: the faults of a fresh table cost a replay much).
struct Untouched {
  void* at;
  std::size_t bytes;
};

// Has the system fault the memory in now (writable, its content kept: zeros), in steps that
// end early when stop is requested. Only advice: where the system cannot, the pages fault in
// on first use as always.
void faultIn(const std::vector<Untouched>& regions, std::stop_token stop);

// Texts: bytes kept one after another in large blocks from the system (as base::Table, so few
// page faults) that never move: what take gives stays in place while the Texts lives.
class Texts {
 public:
  // Room for n bytes.
  char* take(std::size_t n);
  // Room for about this many bytes of short texts in one block, taken as they come.
  void reserve(std::size_t bytes);
  // The untouched rest of the current block.
  void untouched(std::vector<Untouched>& out) const;
  // A copy of t, kept.
  std::string_view add(std::string_view t) {
    char* at = take(t.size());
    if (!t.empty()) std::memcpy(at, t.data(), t.size());
    return {at, t.size()};
  }
  // Bytes taken in all.
  std::size_t bytes() const { return bytes_; }

 private:
  std::vector<base::Table<char>> blocks_;
  char* cur_ = nullptr;       // the block short texts go to
  std::size_t curBytes_ = 0;  // its size
  std::size_t used_ = 0;      // bytes taken in it
  std::size_t bytes_ = 0;
};

class KeySet {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Inline, as replay hashes a few names per line: a multiply-fold over 16 bytes a time.
  static std::uint64_t hash(std::string_view name) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642f, k1 = 0xe7037ed1a0b428db, k2 = 0x8ebc6af09c88c6e3;
    const char* p = name.data();
    std::size_t n = name.size();
    std::uint64_t h = k0 ^ n;
    for (; n > 16; p += 16, n -= 16) h = fold(load8(p) ^ k1, load8(p + 8) ^ h);
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
      a = load8(p);
      b = load8(p + n - 8);
    } else if (n >= 4) {
      a = load4(p);
      b = load4(p + n - 4);
    } else if (n > 0) {
      auto at = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
      a = at(0) << 16 | at(n / 2) << 8 | at(n - 1);
    }
    return fold(fold(a ^ k1, b ^ h), k2 ^ name.size());
  }

  // Fetches the name's slot into the cache ahead of find/insert.
  void prefetch(std::uint64_t h) const;
  // The name's number, or npos.
  std::size_t find(std::string_view name, std::uint64_t h) const;
  std::size_t find(std::string_view name) const { return find(name, hash(name)); }
  bool contains(std::string_view name, std::uint64_t h) const { return find(name, h) != npos; }
  bool contains(std::string_view name) const { return find(name) != npos; }
  // Adds a name that is not in the set yet; its number (the size before).
  std::size_t insert(std::string_view name, std::uint64_t h);
  // Room for n names (of nameBytes bytes in all) without growing the table.
  void reserve(std::size_t n, std::size_t nameBytes = 0);
  // The table, and the room reserved for numbers and names not taken yet.
  void untouched(std::vector<Untouched>& out) const;
  std::size_t size() const { return places_.size(); }
  // The name numbered n.
  std::string_view name(std::size_t n) const;

 private:
  static std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  static std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void grow(std::size_t slots);

  base::Table<std::uint64_t> slots_;  // a power of two in size, at most 3/4 full; 0 is empty
  std::vector<const char*> places_;   // by number: the name's length (4 bytes), then its bytes
  Texts names_;
};

}  // namespace ledger
