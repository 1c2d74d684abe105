/*
 * Builds a self-signed certificate in memory and exports it as PEM text. generateCertificate()
 * makes the key, has fill() set the fields and sign them, and keeps the toPem() text beside both
 * objects. The order inside fill() matters: the subject is copied as the issuer, the key
 * identifier is hashed from the public key, and the signature covers all the fields. A failure at
 * any step returns an error, and the half-built objects go with their owners.
 */
#include "net/cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstddef>

#include "base/file.h"
#include "base/rand.h"
#include "net/ssl_error.h"

namespace net {
namespace {

// A year: the certificate is remade at every start, so this only has to outlast one run.
constexpr long kCertValidDays = 365;
// Clients on the same host whose clock lags slightly still accept a fresh certificate.
constexpr long kCertBackdateSeconds = 3600;
// RFC 5280 allows up to 20 octets; 16 random bytes make serials unique without coordination.
constexpr std::size_t kSerialBytes = 16;

base::Result<void> addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is issuer and subject at once because it signs itself. The "hash" key
  // identifier is computed from the subject's public key, which must therefore be set already.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::fail(sslError("certificate extension"));
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::fail(sslError("certificate extension"));
  return {};
}

base::Result<void> setSerial(X509* cert) {
  std::array<std::byte, kSerialBytes> raw;
  base::cryptoRandom(raw);
  // Byte 0 is the most significant one: 0x80 becomes 0x00 here and 0x01 on the next line, while
  // 0xff becomes 0x7f.
  raw[0] &= std::byte{0x7f};  // a positive INTEGER
  raw[0] |= std::byte{0x01};  // and never a leading zero octet
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!ok) return base::fail(sslError("certificate serial"));
  return {};
}

base::Result<void> fill(X509* cert, EVP_PKEY* key, std::string_view dnsName) {
  std::string name(dnsName);
  if (X509_set_version(cert, X509_VERSION_3) != 1) return base::fail(sslError("certificate version"));
  if (auto r = setSerial(cert); !r) return r;
  X509_gmtime_adj(X509_getm_notBefore(cert), -kCertBackdateSeconds);
  X509_time_adj_ex(X509_getm_notAfter(cert), kCertValidDays, 0, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert);
  // The subject is the certificate's own name object, so the entry lands in cert directly. OpenSSL
  // bounds a CN to 1 to 64 characters; an empty or longer dnsName fails here.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                 -1, 0) != 1)
    return base::fail(sslError("certificate name"));
  if (X509_set_issuer_name(cert, subject) != 1 || X509_set_pubkey(cert, key) != 1)
    return base::fail(sslError("certificate key"));
  // The certificate is its own trust anchor: clients load it as their only CA.
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "DNS:" + name},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : exts)
    if (auto r = addExtension(cert, nid, value.c_str()); !r) return r;
  // Returns the signature's length, so any positive number is success. A field changed after this
  // would no longer match the signature.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return base::fail(sslError("sign certificate"));
  return {};
}

base::Result<std::string> toPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return base::fail(sslError("encode certificate"));
  char* data = nullptr;
  // data points into the BIO's buffer, without a terminating zero, and dies with bio; the string
  // copies n bytes first.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<Certificate> generateCertificate(std::string_view dnsName) {
  Certificate out;
  out.key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!out.key_) return base::fail(sslError("generate key"));
  out.cert_.reset(X509_new(), X509_free);
  if (!out.cert_) return base::fail(sslError("new certificate"));
  if (auto r = fill(out.cert_.get(), out.key_.get(), dnsName); !r) return base::fail(r.error());
  auto pem = toPem(out.cert_.get());
  if (!pem) return base::fail(pem.error());
  out.pem_ = std::move(*pem);
  return out;
}

// Writes the certificate alone; pem() does not contain the private key.
base::Result<void> writeCertificate(const std::string& path, const Certificate& cert) {
  return base::writeFile(path, cert.pem(), 0644);
}

}  // namespace net
