/*
 * Builds pseudo-random entries for the ledger tests and checks the state they leave. Stream::next
 * picks a key from the running count, then make draws the contents from the same generator, so the
 * order of draws is part of what a seed means. The store is read only for a record's current
 * value, not for balances: overdrafts come about by chance and are missing from the failure count.
 */
#include "ledger/support/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

namespace ledgertest {

namespace {

const char* const players[] = {"cash:a", "cash:b", "bank:b1:a", "stash:b:2", "bid:c:a"};
const char* const systems[] = {"sys:start", "sys:jobs", "ground:c", "respect-sys:g"};
const char* const records[] = {"flat:a", "flat:b", "car:a:2"};
const ledger::Context bg;

template <std::size_t N>
const char* pick(base::Pcg& rng, const char* const (&list)[N]) {
  return list[rng.below(N)];
}

}  // namespace

ledger::Entry Stream::next(ledger::Memory& store) {
  std::uint64_t n = count_++;
  // One entry in eight reuses an earlier key with new contents.
  std::string key = n > 0 && rng_.below(8) == 0 ? "e" + std::to_string(rng_.below(n)) : "e" + std::to_string(n);
  return make(store, key);
}

ledger::Entry Stream::at(std::uint64_t seed, std::uint64_t index, ledger::Memory& store) {
  // A generator of its own for this index, so nothing before it need be drawn: seed 2, index 5
  // starts from 2000011. The count is set before next, which derives the key from it.
  Stream s(seed * 1000003 + index);
  s.count_ = index;
  return s.next(store);
}

ledger::Entry Stream::make(ledger::Memory& store, const std::string& key) {
  ledger::Entry e{key, "stream", {}, {}};
  auto amount = [&] { return static_cast<std::int64_t>(1 + rng_.below(300)); };
  switch (rng_.below(7)) {
    case 0:  // money enters play
      e.Postings = {{pick(rng_, systems), -amount()}, {pick(rng_, players), 0}};
      // Copied from the first posting, as a second call of amount() would draw another number and
      // unbalance the entry.
      e.Postings[1].Amount = -e.Postings[0].Amount;
      break;
    case 1:
    case 2: {  // between players, often more than there is
      const char* from = pick(rng_, players);
      const char* to = pick(rng_, players);
      std::int64_t a = amount();
      e.Postings = {{from, -a}, {to, a}};
      if (from == to) ++failures_;
      break;
    }
    case 3: {  // three-way split
      std::int64_t a = amount(), b = amount();
      e.Postings = {{pick(rng_, players), -(a + b)}, {"sys:jobs", a}, {"ground:c", b}};
      break;
    }
    case 4: {  // a record change, with the current or a stale Prev
      const char* name = pick(rng_, records);
      std::string prev = *store.Record(bg, name);
      if (rng_.below(4) == 0) {
        // The values this stream writes are empty or start with "v", so this Prev matches none of
        // them.
        prev = "stale" + std::to_string(rng_.below(3));
        ++failures_;
      }
      std::string value = rng_.below(4) == 0 ? "" : "v" + std::to_string(rng_.below(1000));
      e.Records = {{name, prev, value}};
      if (rng_.below(2) == 0) e.Postings = {{pick(rng_, players), -amount()}, {"sys:realty", 0}};
      if (!e.Postings.empty()) e.Postings[1].Amount = -e.Postings[0].Amount;
      break;
    }
    case 5: {  // invalid in one of several ways
      ++failures_;
      static constexpr int kinds = 4;
      switch (rng_.below(kinds)) {
        case 0: e.Postings = {{"cash:a", 5}}; break;
        case 1: e.Postings = {{"cash:a", -5}, {"cash:b", 6}}; break;
        case 2: e.Postings = {{"cash:a", 0}, {"cash:b", 0}}; break;
        default:
          // These add up to 2^64, which wraps to 0 in 64 bits: a sum kept that narrow would pass
          // as balanced.
          e.Postings = {{"sys:jobs", std::numeric_limits<std::int64_t>::max()},
                        {"sys:start", std::numeric_limits<std::int64_t>::max()},
                        {"cash:a", 2}};
      }
      break;
    }
    default:  // a player pays the system, possibly beyond their means
      e.Postings = {{pick(rng_, players), -amount() * 3}, {pick(rng_, systems), 0}};
      e.Postings[1].Amount = -e.Postings[0].Amount;
  }
  return e;
}

void expectSound(const ledger::Memory::State& s) {
  // Wider than a balance, so adding many of them cannot overflow on the way.
  __int128 sum = 0;
  for (const auto& [account, balance] : s.balances) {
    sum += balance;
    if (ledger::IsPlayer(account)) {
      EXPECT_GE(balance, 0) << account;
    }
  }
  EXPECT_TRUE(sum == 0) << "balances do not sum to 0";
}

std::filesystem::path scratchDir(const std::string& name) {
  std::filesystem::path root =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The process id keeps runs side by side apart; leftovers under the same id are removed first.
  auto dir = root / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace ledgertest
