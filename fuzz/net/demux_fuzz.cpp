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
#include "net/peer.h"

namespace {

struct Counting : net::Sender {
  std::size_t largest = 0;
  void sendTo(const net::Address&, std::span<const std::uint8_t> d) override {
    if (d.size() > largest) largest = d.size();
  }
};

// No handshake can start without a valid cookie, so nothing is ever opened.
struct Refusing : net::Acceptor {
  std::shared_ptr<net::Receiver> opened(const std::shared_ptr<net::Peer>&, unsigned) override { std::abort(); }
  void failed(const net::Address&, const base::Error&) override {}
  void batchDone(unsigned) override {}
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
  static Counting sender;
  static Refusing acceptor;
  static const auto shared = std::make_shared<net::Shared>(net::Limits{}, base::Logger());
  static const auto demux = [] {
    auto ctx = net::Context::server(*cert);
    if (!ctx) std::abort();
    auto d = net::Demux::make(*ctx, shared, acceptor, sender, {});
    if (!d) std::abort();
    return std::move(*d);
  }();
  if (size == 0) return 0;
  std::span<const std::uint8_t> datagram(data + 1, size - 1);
  (void)net::peekClientHello(datagram);
  sender.largest = 0;
  demux->deliver(peer(data[0] & 3), datagram, base::Steady::now());
  demux->expire(base::Steady::now());
  if (sender.largest > datagram.size()) std::abort();
  if (shared->admission.connections() != 0) std::abort();
  return 0;
}
