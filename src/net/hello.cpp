#include "net/hello.h"

#include <algorithm>

namespace net {
namespace {

constexpr std::size_t kRecordHeaderBytes = 13;
constexpr std::size_t kHandshakeHeaderBytes = 12;
constexpr std::uint8_t kContentHandshake = 22;
constexpr std::uint8_t kMsgClientHello = 1;
constexpr std::size_t kRandomOffset = kRecordHeaderBytes + kHandshakeHeaderBytes + 2;

unsigned be(std::span<const std::uint8_t> d, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | d[at + i];
  return v;
}

}  // namespace

std::optional<ClientHello> peekClientHello(std::span<const std::uint8_t> d) {
  if (d.size() < kRandomOffset + 32) return std::nullopt;
  if (d[0] != kContentHandshake || be(d, 3, 2) != 0) return std::nullopt;
  const std::size_t hs = kRecordHeaderBytes;
  if (d[hs] != kMsgClientHello || be(d, hs + 6, 3) != 0) return std::nullopt;
  // The record must hold what we read: a peer cannot make us trust bytes of a next record.
  const std::size_t recordEnd = kRecordHeaderBytes + be(d, 11, 2);
  const std::size_t end = std::min(d.size(), recordEnd);
  if (end < kRandomOffset + 32) return std::nullopt;

  ClientHello out;
  std::copy_n(d.begin() + kRandomOffset, 32, out.random.begin());
  std::size_t at = kRandomOffset + 32;
  if (at < end) at += 1 + d[at];            // session id
  if (at < end) out.hasCookie = d[at] > 0;  // cookie length
  return out;
}

}  // namespace net
