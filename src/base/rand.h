// Random numbers.
//
// Pcg is the one seeded generator of the program: a 128-bit linear congruential state
// (high word seed1, low word seed2) advanced before each draw, with the DXSM output.
// The same seeds give the same sequence on every machine; a zone, a driver or a walker that
// owns one draws the same numbers whatever the thread count.
//
// cryptoRandom is OpenSSL's generator, for identifiers, keys and secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

class Pcg {
 public:
  Pcg(std::uint64_t seed1, std::uint64_t seed2) : hi_(seed1), lo_(seed2) {}

  // Inline: the NPC rounds and every driver and walker draw in their innermost loops.
  std::uint64_t next() {
    constexpr unsigned __int128 mul =
        (static_cast<unsigned __int128>(0x2360ed051fc65da4ULL) << 64) | 0x4385df649fccf645ULL;
    constexpr unsigned __int128 inc =
        (static_cast<unsigned __int128>(0x5851f42d4c957f2dULL) << 64) | 0x14057b7ef767814fULL;
    unsigned __int128 state = (static_cast<unsigned __int128>(hi_) << 64) | lo_;
    state = state * mul + inc;
    hi_ = static_cast<std::uint64_t>(state >> 64);
    lo_ = static_cast<std::uint64_t>(state);
    std::uint64_t h = hi_;
    h ^= h >> 32;
    h *= 0xda942042e4dd58b5ULL;
    h ^= h >> 48;
    h *= (lo_ | 1);
    return h;
  }

  // A uniform draw in [0, 1): the low 53 bits of one output times 2^-53.
  double uniform() { return static_cast<double>(next() << 11 >> 11) * 0x1.0p-53; }

  // A uniform integer in [0, n); n must be above 0. Powers of two take the low bits of one
  // output; others take the high word of output × n, drawing again while the low word falls
  // in the biased band.
  std::uint64_t below(std::uint64_t n);

  // A uniform integer in [0, n) for signed n > 0 (0 when n <= 0).
  std::int64_t intn(std::int64_t n) {
    return n <= 0 ? 0 : static_cast<std::int64_t>(below(static_cast<std::uint64_t>(n)));
  }

  std::uint64_t stateHi() const { return hi_; }
  std::uint64_t stateLo() const { return lo_; }

 private:
  std::uint64_t hi_, lo_;
};

// Fills out from the cryptographic generator; aborts if it cannot (there is no safe fallback).
void cryptoRandom(std::span<std::byte> out);
std::uint32_t cryptoUint32();
std::uint64_t cryptoUint64();

}  // namespace base
