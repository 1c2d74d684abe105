// A seeded stream of ledger entries over a few player and system accounts and records:
// transfers, overdrafts, fresh and stale record changes, reused keys and invalid entries.
// The same seed and the same store state give the same entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/rand.h"
#include "ledger/memory.h"

namespace ledgertest {

class Stream {
 public:
  explicit Stream(std::uint64_t seed) : rng_(seed, 0x5eed) {}

  // The next entry; store is read (never changed) to build record changes that can succeed.
  ledger::Entry next(ledger::Memory& store);
  // The entry number index of the stream seeded with seed, whatever came before it; record
  // changes then take their Prev from store.
  static ledger::Entry at(std::uint64_t seed, std::uint64_t index, ledger::Memory& store);

  int failures() const { return failures_; }

 private:
  ledger::Entry make(ledger::Memory& store, const std::string& key);

  base::Pcg rng_;
  std::uint64_t count_ = 0;
  int failures_ = 0;  // entries built to be refused
};

// The ledger's invariants over a whole state: balances sum to zero and no player account is
// below zero.
void expectSound(const ledger::Memory::State& s);

// A fresh directory for journals; tmpfs when the machine has one, as these tests check
// logic, not the disk.
std::filesystem::path scratchDir(const std::string& name);

}  // namespace ledgertest
