// Any datagram from any of a few peers through the listener's first look and its cookie
// check: never a crash, never a connection without a valid cookie (a fuzzer cannot forge the
// HMAC), and never an answer longer than the datagram that caused it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/cert.h"
#include "net/demux.h"
#include "net/dtls.h"
#include "net/hello.h"

namespace {

struct Counting : net::InboxPipe::Sender {
  std::size_t largest = 0;
  void sendTo(const net::Address&, std::span<const std::uint8_t> d) override {
    if (d.size() > largest) largest = d.size();
  }
};

net::Address peer(std::uint8_t n) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(5000 + n));
  sa.sin_addr.s_addr = htonl(0x0a000001u);
  return net::Address(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto cert = net::generateCertificate();
  static const auto sender = std::make_shared<Counting>();
  static const auto demux = [] {
    auto ctx = net::Context::server(*cert);
    if (!ctx) std::abort();
    auto d = net::Demux::make(*ctx, net::Limits{}, sender);
    if (!d) std::abort();
    return *d;
  }();
  if (size == 0) return 0;
  std::span<const std::uint8_t> datagram(data + 1, size - 1);
  (void)net::peekClientHello(datagram);
  sender->largest = 0;
  demux->deliver(peer(data[0] & 3), datagram);
  if (sender->largest > datagram.size()) std::abort();
  if (demux->connections() != 0) std::abort();
  return 0;
}
