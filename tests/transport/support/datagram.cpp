/*
 * Turns datagram bytes into structs and back, low byte first: a 9-byte header of seq, ack, bits
 * and a message count, then a type, a 16-bit length and a body for each message. parse gives up at
 * the first length that does not fit. Both directions ask reliable() whether an id stands in front
 * of the payload, so they agree on the layout.
 */
#include "transport/support/datagram.h"

namespace transport_test {

namespace {
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void wr16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
bool reliable(std::uint8_t t) { return t == 1 || t == 4; }
}  // namespace

std::optional<Datagram> parse(std::span<const std::uint8_t> b) {
  if (b.size() < 9) return std::nullopt;
  Datagram d;
  d.seq = rd16(b.data());
  d.ack = rd16(b.data() + 2);
  d.bits = std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 | std::uint32_t{b[6]} << 16 | std::uint32_t{b[7]} << 24;
  std::size_t pos = 9;
  for (std::size_t i = 0; i < b[8]; ++i) {
    // pos never passes b.size(), so this unsigned subtraction cannot wrap.
    if (b.size() - pos < 3) return std::nullopt;
    Msg m;
    m.type = b[pos];
    std::size_t len = rd16(b.data() + pos + 1);
    pos += 3;
    if (b.size() - pos < len) return std::nullopt;
    const std::uint8_t* body = b.data() + pos;
    pos += len;
    if (reliable(m.type)) {
      // The length on the wire includes the id: a 5-byte payload travels with length 7.
      if (len < 2) return std::nullopt;
      m.id = rd16(body);
      body += 2;
      len -= 2;
    }
    m.body.assign(body, body + len);
    d.msgs.push_back(std::move(m));
  }
  return d;
}

std::vector<std::uint8_t> encode(const Datagram& d) {
  std::vector<std::uint8_t> b;
  wr16(b, d.seq);
  wr16(b, d.ack);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(d.bits >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(d.msgs.size()));
  for (const Msg& m : d.msgs) {
    b.push_back(m.type);
    const bool rel = reliable(m.type);
    wr16(b, static_cast<std::uint16_t>(m.body.size() + (rel ? 2 : 0)));
    if (rel) wr16(b, m.id);
    b.insert(b.end(), m.body.begin(), m.body.end());
  }
  return b;
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> b(n);
  // i * 31 alone repeats every 256 bytes; i >> 8 makes b[256] one more than b[0], so a block that
  // lands 256 bytes off is noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt + (i >> 8));
  return b;
}

}  // namespace transport_test
