// Full DTLS 1.2 handshakes, one after another, against any DTLS server: the city server and
// openssl s_server are measured by the same client, so their figures compare.
//
// Each handshake is a new peer: a fresh UDP socket (a new source port), a new session with
// no ticket to resume, the cookie exchange if the server asks for one, the server's
// certificate verified against the given PEM for "localhost", and a closing alert at the
// end. The client offers what the city server's policy accepts (ECDHE-ECDSA-AES128-GCM with
// X25519, P-256 for the certificate), so both servers do the same work.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace load {

struct HandshakeRun {
  std::int64_t done = 0;     // handshakes completed in the measured time
  std::int64_t failed = 0;   // handshakes that failed or timed out
  std::int64_t cookies = 0;  // completed handshakes that went through a cookie exchange
  double seconds = 0;        // measured wall time
  double serverCpu = 0;      // CPU seconds the server process spent meanwhile
  double perSecond() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
  double perCore() const { return serverCpu > 0 ? static_cast<double>(done) / serverCpu : 0; }
  HandshakeRun& operator+=(const HandshakeRun& o) {
    done += o.done, failed += o.failed, cookies += o.cookies, seconds += o.seconds, serverCpu += o.serverCpu;
    return *this;
  }
};

// Waits (up to a few seconds) for a first handshake to succeed, then measures for seconds;
// fails when the server never answers or when most handshakes fail.
base::Result<HandshakeRun> measureHandshakes(int port, const std::string& caPem, pid_t server, double seconds);

}  // namespace load
