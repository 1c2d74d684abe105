/*
 * Builds OpenSSL contexts with one fixed DTLS policy and ties each session to a Link, through
 * which its datagrams come in and go out. A server or client context is made first; newSsl then
 * creates a session and relink attaches a BIO whose data pointer, like the session's app data, is
 * the Link. The caller puts a datagram in the link's pending span, runs an OpenSSL operation and
 * passes its return code to classify, which turns it into a Step. Cookie callbacks reach the
 * peer's address through the same Link and the secret through the SSL_CTX, so nothing is stored
 * per cookie.
 */
#include "net/dtls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/rand.h"
#include "net/ssl_error.h"

namespace net {
namespace {

constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "X25519:P-256";
constexpr const char* kSigalgs = "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512";
constexpr std::size_t kSecretBytes = 32;
// 112-bit security at least, whatever the system configuration says; every suite above
// gives 128.
constexpr int kSecurityLevel = 2;

struct CookieSecret {
  std::array<std::uint8_t, kSecretBytes> key;
};

// The static registers the index once, even when threads race to the first call. The callback
// deletes the secret when OpenSSL frees its SSL_CTX, so the secret lives as long as the last
// Context sharing that SSL_CTX; a client context holds null there, which delete accepts.
int secretIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CookieSecret*>(ptr); });
  return index;
}

// The result depends only on the context's secret and the peer's identity, so verifyCookie can
// recompute what generateCookie sent instead of remembering it.
std::array<std::uint8_t, kCookieBytes> hmacOf(SSL_CTX* ctx, const Address& peer) {
  std::array<std::uint8_t, kCookieBytes> out{};
  auto* secret = static_cast<CookieSecret*>(SSL_CTX_get_ex_data(ctx, secretIndex()));
  if (secret == nullptr) return out;
  auto id = peer.identity();
  unsigned len = 0;
  HMAC(EVP_sha256(), secret->key.data(), static_cast<int>(secret->key.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), out.data(), &len);
  return out;
}

Link* linkOf(SSL* ssl) { return static_cast<Link*>(SSL_get_app_data(ssl)); }

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  Link* link = linkOf(ssl);
  if (link == nullptr) return 0;
  auto mac = hmacOf(SSL_get_SSL_CTX(ssl), link->peer);
  std::memcpy(cookie, mac.data(), mac.size());
  *len = static_cast<unsigned>(mac.size());
  return 1;
}

// The length is checked first because the comparison reads kCookieBytes from cookie. CRYPTO_memcmp
// takes the same time wherever the bytes differ, so timing does not tell how much of a guess was
// right.
int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  Link* link = linkOf(ssl);
  if (link == nullptr || len != kCookieBytes) return 0;
  auto mac = hmacOf(SSL_get_SSL_CTX(ssl), link->peer);
  return CRYPTO_memcmp(mac.data(), cookie, kCookieBytes) == 0 ? 1 : 0;
}

// OpenSSL passes 0 for the first wait and the previous wait after that, in microseconds: 200 ms,
// 400, 800, 1600, then 1600 for each further resend.
unsigned resendTimer(SSL*, unsigned previousUs) {
  if (previousUs == 0) return kFirstResendUs;
  return std::min(previousUs * 2, kMaxResendUs);
}

// The BIO: reads hand out the link's pending datagram once; writes go out as one datagram.
int bioWrite(BIO* bio, const char* data, int len) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link != nullptr && len > 0)
    link->send({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  return len;
}

int bioRead(BIO* bio, char* out, int len) {
  auto* link = static_cast<Link*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link == nullptr || link->pending.empty()) {
    // With the retry flag, -1 reaches classify as SSL_ERROR_WANT_READ and becomes Again; without
    // it the same -1 would count as a failed session.
    BIO_set_retry_read(bio);
    return -1;
  }
  // A datagram longer than OpenSSL's buffer is cut, as a socket would cut it.
  std::size_t n = std::min(link->pending.size(), static_cast<std::size_t>(len < 0 ? 0 : len));
  std::memcpy(out, link->pending.data(), n);
  // Emptying the span keeps OpenSSL's next read from getting the same datagram twice. It only
  // drops the view; the bytes belong to whoever set pending.
  link->pending = {};
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes the BIO after a handshake flight and takes a result of 0 as failure, so
    // flush must report success although bioWrite has already sent everything.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: return 1;
    default: return 0;  // no MTU queries, no peer address, nothing pending inside the BIO
  }
}

// A new BIO counts as uninitialised, and OpenSSL refuses reads and writes on it until init is set.
int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* linkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "city datagram link");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

base::Result<void> applyPolicy(SSL_CTX* ctx) {
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 && SSL_CTX_set_cipher_list(ctx, kCiphers) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1 && SSL_CTX_set1_sigalgs_list(ctx, kSigalgs) == 1 &&
            SSL_CTX_set_max_send_fragment(ctx, kRecordMtuBytes) == 1;
  if (!ok) return base::fail(sslError("dtls policy"));
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_security_level(ctx, kSecurityLevel);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return {};
}

base::Result<std::shared_ptr<SSL_CTX>> newCtx(const SSL_METHOD* method) {
  SSL_CTX* raw = SSL_CTX_new(method);
  if (raw == nullptr) return base::fail(sslError("new dtls context"));
  // Ownership is taken before the policy is applied, so a refused setting frees the context on
  // return.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  if (auto r = applyPolicy(raw); !r) return base::fail(r.error());
  return ctx;
}

base::Result<void> trust(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
    // The store holds its own reference to a certificate it added, so this drops only the one from
    // the PEM reader.
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  if (added == 0) return base::fail("no certificate in the PEM text");
  return {};
}

// The MTU and the timer callback belong to a session, not a context, so they cannot be set in
// applyPolicy. With SSL_OP_NO_QUERY_MTU OpenSSL relies on the size given here.
void setTimers(SSL* ssl) {
  SSL_set_mtu(ssl, kRecordMtuBytes);
  DTLS_set_timer_cb(ssl, resendTimer);
}

}  // namespace

base::Result<Context> Context::server(const Certificate& cert) {
  auto ctx = newCtx(DTLS_server_method());
  if (!ctx) return base::fail(ctx.error());
  SSL_CTX* c = ctx->get();
  if (SSL_CTX_use_certificate(c, cert.x509()) != 1 || SSL_CTX_use_PrivateKey(c, cert.key()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return base::fail(sslError("dtls certificate"));
  auto* secret = new CookieSecret;
  base::cryptoRandom(std::as_writable_bytes(std::span(secret->key)));
  // From here the SSL_CTX owns the secret. Each call of server() draws a new one, so a cookie from
  // one server context does not verify under another, while copies of a Context share theirs.
  SSL_CTX_set_ex_data(c, secretIndex(), secret);
  SSL_CTX_set_cookie_generate_cb(c, generateCookie);
  SSL_CTX_set_cookie_verify_cb(c, verifyCookie);
  // The server asks clients for no certificate.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  Context out;
  out.ctx_ = std::move(*ctx);
  out.server_ = true;
  return out;
}

base::Result<Context> Context::client(std::string_view caPem, std::string serverName) {
  auto ctx = newCtx(DTLS_client_method());
  if (!ctx) return base::fail(ctx.error());
  if (auto r = trust(ctx->get(), caPem); !r) return base::fail(r.error());
  // Makes the handshake fail when the server's chain does not lead to a certificate in caPem; the
  // name is set per session in newSsl.
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  Context out;
  out.ctx_ = std::move(*ctx);
  out.serverName_ = std::move(serverName);
  return out;
}

// The caller owns the returned SSL and must free it, which frees its BIO too but not the link.
base::Result<SSL*> Context::newSsl(Link* link) const {
  SSL* ssl = SSL_new(ctx_.get());
  if (ssl == nullptr) return base::fail(sslError("new dtls session"));
  if (auto r = relink(ssl, link); !r) {
    SSL_free(ssl);
    return base::fail(r.error());
  }
  if (server_) {
    SSL_set_accept_state(ssl);
    return ssl;
  }
  SSL_set_connect_state(ssl);
  // The first call makes verification compare the certificate with the name, the second sends the
  // name in the ClientHello.
  if (SSL_set1_host(ssl, serverName_.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, serverName_.c_str()) != 1) {
    SSL_free(ssl);
    return base::fail(sslError("dtls server name"));
  }
  return ssl;
}

base::Result<void> relink(SSL* ssl, Link* link) {
  BIO* bio = BIO_new(linkMethod());
  if (bio == nullptr) return base::fail(sslError("new datagram link"));
  BIO_set_data(bio, link);
  // The session takes over the single reference, as one BIO serves both directions, and frees the
  // BIO it had before. The old link is no longer used once the app data below changes too.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, link);
  setTimers(ssl);
  return {};
}

std::array<std::uint8_t, kCookieBytes> cookieFor(const Context& ctx, const Address& peer) {
  return hmacOf(ctx.get(), peer);
}

// Call this straight after the operation, on the same thread: SSL_get_error also looks at the
// thread's error queue, so another OpenSSL call in between could change the answer.
Step classify(SSL* ssl, int rc) {
  Step s;
  if (rc > 0) return s;
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      s.kind = Step::Again;
      s.timer = resendAt(ssl);
      break;
    case SSL_ERROR_ZERO_RETURN: s.kind = Step::Closed; break;
    default: {
      s.kind = Step::Failed;
      s.err = sslError("dtls");
      long verify = SSL_get_verify_result(ssl);
      // Adds the reason a certificate was refused, such as an expired one, which the general
      // handshake error does not give.
      if (verify != X509_V_OK) s.err = base::Error(s.err->text() + " (" + X509_verify_cert_error_string(verify) + ")");
    }
  }
  // Runs after sslError has had its use of the queue; an entry left behind could make a later
  // operation, even on another session, look failed.
  ERR_clear_error();
  return s;
}

// OpenSSL gives the time left, not a deadline: with 0 s and 150000 us left the result is 150 ms
// from now, and a timer already due gives the present moment.
base::TimePoint resendAt(SSL* ssl) {
  timeval left{};
  if (DTLSv1_get_timeout(ssl, &left) != 1) return base::TimePoint::max();
  return base::Steady::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

// OpenSSL refuses while a buffer still holds data. The result can be ignored because the buffers
// then simply stay until a later call.
void releaseBuffers(SSL* ssl) { (void)SSL_free_buffers(ssl); }

bool takeBuffers(SSL* ssl) { return SSL_alloc_buffers(ssl) == 1; }

}  // namespace net
