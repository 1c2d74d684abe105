// 200 clients join one listener at the same moment, each on its own thread and from a host of
// its own, and all of them exchange datagrams at once: the I/O threads route every datagram to
// its own peer and every echo back to its own client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/support/echo.h"
#include "net/udp.h"

namespace {

constexpr int kClients = 200;
constexpr int kRounds = 20;

TEST(Crowd, TwoHundredClientsAtOnce) {
  nettest::EchoServer echo;
  std::atomic<int> ready{0}, ok{0};
  std::atomic<bool> go{false};
  std::vector<std::string> errors(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        auto c = nettest::dialFrom(echo.address(), nettest::loopback(1, i), base::seconds(10));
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
  EXPECT_TRUE(nettest::eventually([&] { return echo.listener().connections() == 0; }, base::seconds(2)));
}

}  // namespace
