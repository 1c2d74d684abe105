// 200 clients join one listener at the same moment, each on its own thread, and all of them
// exchange datagrams at once: the demultiplexer routes every datagram to its own peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/support/echo.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr int kRounds = 20;

TEST(Crowd, TwoHundredClientsAtOnce) {
  auto addr = net::resolveUdp("127.0.0.1:0");
  auto listener = net::Listener::listen(*addr, nettest::testCert());
  ASSERT_TRUE(listener) << listener.error().text();
  nettest::EchoServer echo([l = listener->get()](std::stop_token s) { return l->accept(s); }, base::seconds(10));
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  ASSERT_TRUE(ctx);

  std::atomic<int> ready{0}, ok{0};
  std::atomic<bool> go{false};
  std::vector<std::string> errors(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        auto c = net::dial((*listener)->address(), *ctx, base::Steady::now() + 10s);
        if (!c) {
          errors[i] = c.error().text();
          return;
        }
        for (int r = 0; r < kRounds; ++r) {
          std::string msg = "client " + std::to_string(i) + " round " + std::to_string(r);
          std::string got = nettest::roundTrip(**c, msg, base::seconds(5));
          if (got != msg) {
            errors[i] = got;
            return;
          }
        }
        ++ok;
        (*c)->close();
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    go = true;
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(errors[i], "") << "client " << i;
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(echo.established().size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(echo.failures().empty());
}

}  // namespace
