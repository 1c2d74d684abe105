/*
 * Draws bounded integers from Pcg without modulo bias, and fills buffers from OpenSSL, ending the
 * process if that fails.
 */
#include "base/rand.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace base {

std::uint64_t Pcg::below(std::uint64_t n) {
  if ((n & (n - 1)) == 0) return next() & (n - 1);
  unsigned __int128 p = static_cast<unsigned __int128>(next()) * n;
  auto low = static_cast<std::uint64_t>(p);
  // The threshold is below n, so a low word of n or more is accepted without the division.
  if (low < n) {
    // This is 2^64 mod n in 64-bit arithmetic: for n = 10 it is 6, so a low word below 6 is
    // redrawn.
    std::uint64_t thresh = (0 - n) % n;
    while (low < thresh) {
      p = static_cast<unsigned __int128>(next()) * n;
      low = static_cast<std::uint64_t>(p);
    }
  }
  return static_cast<std::uint64_t>(p >> 64);
}

void cryptoRandom(std::span<std::byte> out) {
  if (out.empty()) return;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    std::fputs("crypto random source failed\n", stderr);
    std::abort();
  }
}

std::uint32_t cryptoUint32() {
  std::uint32_t v;
  cryptoRandom(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

std::uint64_t cryptoUint64() {
  std::uint64_t v;
  cryptoRandom(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

}  // namespace base
