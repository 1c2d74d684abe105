// The first look at datagrams from unknown peers: which are ClientHellos, their random and
// whether they carry a cookie, and no read past what the record or the datagram holds.
#include "net/hello.h"

#include <gtest/gtest.h>

namespace {

// A DTLS 1.2 record holding one unfragmented ClientHello with the given cookie.
std::vector<std::uint8_t> hello(std::uint8_t randomByte, std::size_t cookieBytes) {
  std::vector<std::uint8_t> body = {0xfe, 0xfd};
  body.insert(body.end(), 32, randomByte);
  body.push_back(0);  // session id
  body.push_back(static_cast<std::uint8_t>(cookieBytes));
  body.insert(body.end(), cookieBytes, 0xcc);
  body.insert(body.end(), {0, 2, 0xc0, 0x2b, 1, 0});  // one suite, null compression
  std::vector<std::uint8_t> hs = {1, 0, 0, static_cast<std::uint8_t>(body.size()), 0, 0, 0, 0,
                                  0, 0, 0, static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<std::uint8_t> rec = {22, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(PeekClientHello, Table) {
  auto base = hello(7, 0);
  auto withCookie = hello(7, 32);
  auto edit = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t v) {
    d[at] = v;
    return d;
  };
  auto cut = [](std::vector<std::uint8_t> d, std::size_t n) {
    d.resize(n);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool isHello;
    bool hasCookie;
  };
  const Case cases[] = {
      {"plain hello", base, true, false},
      {"hello with cookie", withCookie, true, true},
      {"application data", edit(base, 0, 23), false, false},
      {"epoch 1", edit(base, 4, 1), false, false},
      {"server hello", edit(base, 13, 2), false, false},
      {"later fragment", edit(base, 21, 5), false, false},
      {"ends inside the random", cut(base, 50), false, false},
      {"record shorter than the random", edit(base, 12, 20), false, false},
      {"cut before the cookie length", cut(withCookie, 60), true, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = net::peekClientHello(c.datagram);
    ASSERT_EQ(h.has_value(), c.isHello);
    if (!h) continue;
    EXPECT_EQ(h->hasCookie, c.hasCookie);
    EXPECT_EQ(h->random[0], 7);
    EXPECT_EQ(h->random[31], 7);
  }
}

}  // namespace
