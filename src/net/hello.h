// A first look at a datagram, before any DTLS state exists for its sender.
//
// The listener must tell a new ClientHello from everything else without parsing more than
// the first record's fixed header fields, because the sender is not yet known to be real.
// Layout read (all big-endian), RFC 6347 sections 4.1 and 4.2.2:
//   record:    type(1)=22  version(2)  epoch(2)=0  sequence(6)  length(2)
//   handshake: msg_type(1)=1  length(3)  message_seq(2)  fragment_offset(3)=0  fragment_length(3)
//   body:      client_version(2)  random(32)  session_id(1+n)  cookie(1+n) ...
// The random identifies one handshake attempt: a client repeats it in its hello with the
// cookie, and a client that restarted chooses a new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace net {

struct ClientHello {
  std::array<std::uint8_t, 32> random{};
  bool hasCookie = false;  // false also when the first fragment ends before the cookie
};

// The ClientHello that opens the datagram, or nothing for any other content; never reads
// outside the span.
std::optional<ClientHello> peekClientHello(std::span<const std::uint8_t> datagram);

}  // namespace net
