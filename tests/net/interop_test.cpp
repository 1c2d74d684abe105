// Real peers of other implementations against our listener: OpenSSL's s_client and GnuTLS's
// gnutls-cli complete a DTLS 1.2 handshake, verify the certificate for "localhost" from the
// PEM file we wrote, and deliver a line of application data.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "net/support/child.h"
#include "net/support/echo.h"
#include "net/udp.h"

namespace {

struct Outcome {
  nettest::ChildResult child;
  std::string got;  // the line the server read
  std::string err;  // the server's handshake error
};

// One peer against a fresh listener that keeps what it reads; the peer is killed after limit.
Outcome against(const std::vector<std::string>& argv, base::Duration limit = std::chrono::seconds(15)) {
  Outcome out;
  nettest::EchoOptions opts;
  opts.echo = false;
  nettest::EchoServer server(opts);
  std::string port = std::to_string(server.address().port());
  std::vector<std::string> args = argv;
  for (auto& a : args)
    if (auto at = a.find("PORT"); at != std::string::npos) a.replace(at, 4, port);
  out.child = nettest::runChild(args, "hello from the peer\n", std::chrono::milliseconds(700), limit);
  // A refused peer's handshake ends on its alert or on the server's deadline.
  if (server.received().empty()) (void)server.waitFailures(1, base::seconds(6));
  if (auto got = server.received(); !got.empty()) out.got = got[0];
  if (auto failed = server.failures(); !failed.empty()) out.err = failed[0];
  return out;
}

std::string pemPath() {
  static const std::string path = [] {
    std::string p = base::joinPath(testing::TempDir(), "city-interop-" + std::to_string(::getpid()) + ".pem");
    if (!net::writeCertificate(p, nettest::testCert())) std::abort();
    return p;
  }();
  return path;
}

std::vector<std::string> openssl(std::vector<std::string> extra) {
  std::vector<std::string> a = {"openssl",  "s_client",         "-connect",  "127.0.0.1:PORT",       "-CAfile",
                                pemPath(),  "-verify_hostname", "localhost", "-verify_return_error", "-servername",
                                "localhost"};
  a.insert(a.begin() + 2, extra.begin(), extra.end());
  return a;
}

std::vector<std::string> gnutls(std::vector<std::string> extra) {
  std::vector<std::string> a = {"gnutls-cli",
                                "--udp",
                                "--x509cafile=" + pemPath(),
                                "--verify-hostname=localhost",
                                "--sni-hostname=localhost",
                                "-p",
                                "PORT",
                                "127.0.0.1"};
  a.insert(a.begin() + 2, extra.begin(), extra.end());
  return a;
}

TEST(Interop, OtherImplementationsConnect) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* verified;  // what the tool prints when the certificate checked out
  };
  const Case cases[] = {
      {"openssl s_client", openssl({"-dtls1_2"}), "Verify return code: 0 (ok)"},
      {"gnutls-cli", gnutls({}), "The certificate is trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = against(c.argv);
    ASSERT_TRUE(o.child.started);
    EXPECT_FALSE(o.child.timedOut) << o.child.output;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.got, "hello from the peer\n") << o.child.output;
    EXPECT_NE(o.child.output.find(c.verified), std::string::npos) << o.child.output;
  }
}

// Peers offering only what the policy leaves out get no session.
TEST(Interop, PeersOutsideThePolicyAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"DTLS 1.0 only", openssl({"-dtls1"})},
      {"CBC suites only", openssl({"-dtls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"})},
      {"groups outside X25519 and P-256", openssl({"-dtls1_2", "-groups", "P-384"})},
      {"no AEAD suite", gnutls({"--priority=NORMAL:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = against(c.argv, std::chrono::seconds(3));  // a refused gnutls-cli lingers; it is killed
    ASSERT_TRUE(o.child.started);
    EXPECT_NE(o.err, "") << o.child.output;
    EXPECT_EQ(o.got, "");
  }
}

}  // namespace
