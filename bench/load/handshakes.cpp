/*
 * Measures how many full DTLS 1.2 handshakes a server on the loopback address completes, one after
 * another, and the CPU time its process spends meanwhile. One client context, trusting the
 * certificates in the caller's PEM, serves the whole run, while each handshake gets a fresh
 * session and socket. A first handshake is retried until it succeeds, which keeps the server's
 * start-up out of the figures.
 */
#include "load/handshakes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "load/process.h"

namespace load {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCipher = "ECDHE-ECDSA-AES128-GCM-SHA256";
// X25519 for the key exchange; P-256 must be offered too, or a TLS 1.2 server may not use
// its P-256 certificate.
constexpr const char* kGroups = "X25519:P-256";
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// A server just started may not have bound its port yet.
constexpr auto kFirstHandshakeWithin = std::chrono::seconds(10);
constexpr auto kFirstHandshakeRetry = std::chrono::milliseconds(50);
// Bounds a blocking read even before OpenSSL has armed its resend timer.
constexpr timeval kReadTimeout{0, 100'000};

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Reports the oldest queued error and empties the queue, since SSL_get_error also looks at that
// queue and a leftover would spoil the next handshake's result.
base::Error sslError(const std::string& what) {
  char buf[256] = "no OpenSSL error";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Error(what + ": " + buf);
}

base::Result<Ctx> clientContext(const std::string& caPem) {
  Ctx ctx(SSL_CTX_new(DTLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::fail(sslError("new DTLS context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(c, kCipher) != 1 ||
      SSL_CTX_set1_groups_list(c, kGroups) != 1)
    return base::fail(sslError("DTLS client policy"));
  // No tickets and no session cache, so no handshake is shortened by resuming an earlier one.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // With SSL_VERIFY_PEER a certificate that doesn't chain to the store filled below fails the
  // handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);

  BIO* pem = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  int certs = 0;
  while (X509* x = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so x is still freed here. The call returns 1 on success,
    // which makes certs the number added.
    certs += X509_STORE_add_cert(SSL_CTX_get_cert_store(c), x);
    X509_free(x);
  }
  BIO_free(pem);
  ERR_clear_error();  // the loop ends on "no start line"
  if (certs == 0) return base::fail("no certificate in the server's PEM");
  return ctx;
}

// OpenSSL calls this for each protocol message in either direction. The first byte of a handshake
// message is its type, so a received HelloVerifyRequest sets the bool that arg points to.
void onMessage(int writing, int, int contentType, const void* buf, std::size_t len, SSL*, void* arg) {
  if (!writing && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == DTLS1_MT_HELLO_VERIFY_REQUEST)
    *static_cast<bool*>(arg) = true;
}

// One handshake as a new peer; true when the server asked for a cookie first.
base::Result<bool> handshakeOnce(SSL_CTX* ctx, const sockaddr_in& server) {
  std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(ctx), SSL_free);
  SSL* ssl = owned.get();
  if (ssl == nullptr) return base::fail(sslError("new DTLS session"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  // BIO_CLOSE hands the socket to the BIO; until that succeeds, fd has to be closed by hand.
  BIO* bio = BIO_new_dgram(fd, BIO_CLOSE);
  if (bio == nullptr) {
    ::close(fd);
    return base::fail(sslError("new datagram BIO"));
  }
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO, the BIO the socket
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
  // are dropped and an unbound port can show up as an error.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
    return base::fail(base::sysError("connect", errno));
  BIO_ADDR* peer = BIO_ADDR_new();
  BIO_ADDR_rawmake(peer, AF_INET, &server.sin_addr, sizeof server.sin_addr, server.sin_port);
  // Tells the BIO that its socket is already connected, so it sends without giving an address.
  BIO_ctrl_set_connected(bio, peer);
  BIO_ADDR_free(peer);
  // The server's certificate must be valid for this name, although the connection goes to an IP
  // address.
  SSL_set1_host(ssl, "localhost");
  bool cookie = false;
  SSL_set_msg_callback(ssl, onMessage);
  SSL_set_msg_callback_arg(ssl, &cookie);

  const auto deadline = Clock::now() + kHandshakeTimeout;
  for (;;) {
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    // A read that runs into the socket's 100 ms timeout comes back as WANT_READ, which leads to
    // the deadline check and the resend below. Any other error ends the attempt.
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return base::fail(sslError("handshake"));
    if (Clock::now() > deadline) return base::fail("handshake: timed out");
    DTLSv1_handle_timeout(ssl);  // resends our last flight once its timer has run out
  }
  SSL_shutdown(ssl);  // the closing alert, so the server frees the peer at once
  return cookie;
}

}  // namespace

base::Result<HandshakeRun> measureHandshakes(int port, const std::string& caPem, pid_t server, double seconds) {
  auto ctx = clientContext(caPem);
  if (!ctx) return base::fail(ctx.error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));

  // The time is checked after a failed attempt, so the wait can outlast 10 s by about one
  // handshake timeout. A refused port fails quickly and is tried again after 50 ms.
  for (const auto until = Clock::now() + kFirstHandshakeWithin;;) {
    auto first = handshakeOnce(ctx->get(), addr);
    if (first) break;
    if (Clock::now() > until) return base::fail(base::wrap("no handshake succeeded", first.error()));
    std::this_thread::sleep_for(kFirstHandshakeRetry);
  }

  HandshakeRun run;
  // Taken after the first success, so the server's start and that handshake stay out of the
  // difference.
  auto cpu0 = cpuSeconds(server);
  if (!cpu0) return base::fail(cpu0.error());
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  base::Error lastError("");
  // The end is checked between handshakes, so the last one may run past it; run.seconds below
  // therefore holds the real elapsed time, not the requested one.
  while (Clock::now() < end) {
    auto r = handshakeOnce(ctx->get(), addr);
    if (!r) {
      ++run.failed;
      lastError = r.error();
      continue;
    }
    ++run.done;
    run.cookies += *r ? 1 : 0;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto cpu1 = cpuSeconds(server);
  if (!cpu1) return base::fail(cpu1.error());
  run.serverCpu = *cpu1 - *cpu0;
  // Some failures are tolerated: 3 failed and 3 done still returns the run, 4 failed and 3 done is
  // an error carrying the last failure's cause.
  if (run.failed > run.done)
    return base::fail(base::wrap(
        std::to_string(run.failed) + " of " + std::to_string(run.failed + run.done) + " handshakes failed", lastError));
  return run;
}

}  // namespace load
