// The DTLS policy and OpenSSL's side of our datagram plumbing.
//
// Policy, set here in code so that no openssl.cnf changes it: DTLS 1.2 only; key exchange
// over X25519 or P-256; AEAD suites only (AES-GCM, ChaCha20-Poly1305) with ECDSA
// certificates, in the server's order of preference; no renegotiation, tickets, session
// cache or compression. Handshake flights are resent after 200 ms, doubling, instead of
// OpenSSL's one second, so one lost flight costs a join a fraction of a second.
//
// Records: the MTU is fixed (never queried) at kRecordMtuBytes, so every record carries at
// least MaxPacket (1200) application bytes; connections refuse larger writes. Record buffers
// are given back whenever a session holds no partial record (releaseBuffers after each
// datagram and each batch of writes), so an idle connection costs its keys and state only.
//
// A Link is what a BIO of ours reads from and writes to: the datagram being processed,
// handed over under the connection's lock, and a sender for whole datagrams. OpenSSL 3.0's
// memory BIO would merge datagrams, which DTLS cannot survive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "net/address.h"
#include "net/cert.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace net {

// The protocol's largest datagram of application bytes.
inline constexpr std::size_t kMaxPacketBytes = 1200;
// 1200 application bytes + 37 bytes of AES-GCM record overhead (13 header, 8 nonce, 16 tag),
// rounded up to the IPv6 minimum link MTU; with UDP and IP headers still far below the
// 1500 of Ethernet, so no record is fragmented by IP on ordinary paths.
inline constexpr long kRecordMtuBytes = 1280;
// First handshake resend after 200 ms, doubling per loss up to 1.6 s: a join survives a lost
// flight with little delay, and a dead peer costs a few datagrams before the deadline.
inline constexpr unsigned kFirstResendUs = 200'000;
inline constexpr unsigned kMaxResendUs = 1'600'000;
// The size of the cookie: a full HMAC-SHA256 output.
inline constexpr std::size_t kCookieBytes = 32;

class Context {
 public:
  // A server context presenting cert; cookies are HMACs under a secret drawn here.
  static base::Result<Context> server(const Certificate& cert);
  // A client context that trusts exactly the certificates in caPem and checks serverName.
  static base::Result<Context> client(std::string_view caPem, std::string serverName);

  SSL_CTX* get() const { return ctx_.get(); }
  bool isServer() const { return server_; }

  // A new SSL for this context, with the MTU and resend timer set, reading and writing
  // through link. The SSL owns the BIO; link must outlive it or be replaced first.
  base::Result<SSL*> newSsl(struct Link* link) const;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  std::string serverName_;
  bool server_ = false;
};

struct Link {
  virtual ~Link() = default;
  // The datagram the next BIO read returns, once; empty means "would block".
  std::span<const std::uint8_t> pending;
  // The peer this link talks to, for cookies.
  Address peer;
  virtual void send(std::span<const std::uint8_t> datagram) = 0;
};

// Points ssl's BIO at another link (the listener hands a verified hello's SSL to its new
// connection this way). The SSL's resend timer and MTU are set again.
base::Result<void> relink(SSL* ssl, Link* link);

// The cookie for a peer under a context's secret (exposed for tests and the fuzz target).
std::array<std::uint8_t, kCookieBytes> cookieFor(const Context& ctx, const Address& peer);

// What one call of an OpenSSL operation that returned rc came to: Done (rc > 0), Again (it
// waits for the network; timer is when the resend timer wants DTLSv1_handle_timeout, or
// TimePoint::max()), Closed (the peer's closing alert) or Failed (err says why). Clears the
// thread's error queue.
struct Step {
  enum Kind { Done, Again, Closed, Failed } kind = Done;
  base::TimePoint timer = base::TimePoint::max();
  std::optional<base::Error> err;  // with Failed
};
Step classify(SSL* ssl, int rc);

// When ssl's resend timer next wants DTLSv1_handle_timeout; TimePoint::max() when it is off.
base::TimePoint resendAt(SSL* ssl);

// Frees the record buffers of an established ssl when they hold nothing (after a datagram was
// processed or a batch of writes went out): SSL_MODE_RELEASE_BUFFERS alone does not for DTLS,
// and the read buffer is a whole record's worth (some 18 KB) on every idle connection.
void releaseBuffers(SSL* ssl);
// Gives ssl its record buffers back before it writes on its own (SSL_write, the closing alert):
// a read sets them up again, a write after releaseBuffers does not. False: out of memory.
bool takeBuffers(SSL* ssl);

}  // namespace net
