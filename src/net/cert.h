// The server's certificate.
//
// A new ECDSA P-256 key pair and a self-signed X.509 certificate for one DNS name, made at
// every start and never stored with its key: clients trust exactly the certificate the
// running server wrote out, so a restart invalidates every earlier copy. The PEM text is one
// "CERTIFICATE" block of the DER bytes; it stays in memory for as long as the server runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace net {

class Certificate {
 public:
  const std::string& pem() const { return pem_; }
  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  friend base::Result<Certificate> generateCertificate(std::string_view dnsName);
  std::string pem_;
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// A fresh key pair and a certificate for dnsName, valid from an hour ago (clocks of clients
// on the same host may lag a little) for kCertValidDays.
base::Result<Certificate> generateCertificate(std::string_view dnsName = "localhost");

// Writes the PEM text for clients to verify against: created with mode 0644, or emptied
// when it exists.
base::Result<void> writeCertificate(const std::string& path, const Certificate& cert);

}  // namespace net
