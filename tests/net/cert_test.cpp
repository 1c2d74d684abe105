// The self-signed certificate: one PEM block that parses back to an ECDSA P-256 certificate
// for the DNS name, which verifies against itself; a new key every time; the file mode.
#include "net/cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"

namespace {

std::shared_ptr<X509> parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

TEST(Certificate, PemAndContents) {
  auto cert = net::generateCertificate("localhost");
  ASSERT_TRUE(cert) << cert.error().text();
  const std::string& pem = cert->pem();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));

  auto x = parse(pem);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "example.com", 0, 0, nullptr), 0);
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = "";
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), key), 1);  // self-signed
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(x.get())), 0);

  // Trusting the certificate alone verifies it.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), x.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(vctx.get(), store.get(), x.get(), nullptr);
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(vctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));

  auto again = net::generateCertificate("localhost");
  ASSERT_TRUE(again);
  EXPECT_NE(again->pem(), pem);
  EXPECT_EQ(EVP_PKEY_eq(again->key(), cert->key()), 0);
}

TEST(Certificate, WriteFile) {
  auto cert = net::generateCertificate();
  ASSERT_TRUE(cert);
  std::string dir = testing::TempDir();
  std::string path = base::joinPath(dir, "city-cert-test.pem");
  ASSERT_TRUE(base::writeFile(path, std::string(5000, 'x'), 0600));  // longer, other mode
  ::chmod(path.c_str(), 0600);
  ::unlink(path.c_str());
  mode_t old = ::umask(022);
  ASSERT_TRUE(net::writeCertificate(path, *cert));
  ::umask(old);
  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, cert->pem());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(base::writeFile(path, std::string(5000, 'x')));  // an existing longer file is emptied
  ASSERT_TRUE(net::writeCertificate(path, *cert));
  EXPECT_EQ(*base::readFile(path), cert->pem());
  ::unlink(path.c_str());

  auto missing = net::writeCertificate(base::joinPath(dir, "no/such/dir/cert.pem"), *cert);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();
}

}  // namespace
