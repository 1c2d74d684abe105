// A bot against a small stand-in server on loopback (the DTLS listener and the reliability
// layer, no game): the hello it sends, what it counts from welcomes, snapshots and rejects,
// and its round-trip measure.
#include <gtest/gtest.h>

#include <thread>

#include "bot/bot.h"
#include "bot/support/standin.h"
#include "net/support/echo.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;

// Plays one bot to its end and returns its summary. Its event lines go to a temporary file that
// nobody reads. The empty stop token never asks for a stop, so the duration, a reject or an error
// has to end the run.
bot::Summary runBot(const bottest::StandIn& server, double seconds) {
  bot::Options o;
  o.addr = server.addr();
  o.token = "dev";
  o.name = "tester";
  o.duration = seconds;
  o.drive = "0:0:0:1";  // standing still, where the stand-in put it
  o.vehicle = "van";
  o.lang = "ru";
  // All four flags are turned on so that the test can find each of them in the hello.
  o.spread = o.onFoot = o.tutorial = o.campaign = true;
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  std::FILE* sink = std::tmpfile();
  bot::Printer events(sink);
  bot::Progress progress;
  auto s = bot::play(o, *ctx, 0, events, progress, {});
  std::fclose(sink);
  return s;
}

TEST(Play, WelcomedBotCountsWhatItSees) {
  bottest::StandIn server;
  server.start();
  auto s = runBot(server, 0.6);
  server.stop();
  EXPECT_EQ(server.hello().token(), "dev");
  EXPECT_EQ(server.hello().name(), "tester");
  // runBot sets neither the map nor the protocol, so these two values come from the bot itself.
  EXPECT_EQ(server.hello().map_id(), "riverside");
  EXPECT_EQ(server.hello().protocol(), 1u);
  EXPECT_EQ(server.hello().vehicle(), "van");
  EXPECT_EQ(server.hello().lang(), "ru");
  EXPECT_TRUE(server.hello().spread() && server.hello().on_foot() && server.hello().tutorial() &&
              server.hello().campaign());
  EXPECT_TRUE(s.welcomed);
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.reliable, 2u);
  EXPECT_GT(s.snapshots, 5u);
  // Car 501 and person 900. The bot's own car is not listed among the entities while it is being
  // driven.
  EXPECT_EQ(s.entities, 2u);
  EXPECT_EQ(s.entity, 7u);
  EXPECT_EQ(s.x, 12.5);
  EXPECT_EQ(s.y, -3.25);
  EXPECT_EQ(s.cash, 250);
  EXPECT_EQ(s.health, 200);
  EXPECT_GT(s.rttMs, 0);
  EXPECT_LT(s.rttMs, 500);
}

TEST(Play, RejectedBotReportsTheReason) {
  bottest::StandIn server;
  server.rejectWith = "wrong map";
  server.start();
  auto s = runBot(server, 2);
  EXPECT_FALSE(s.welcomed);
  EXPECT_EQ(s.reason, "wrong map");
  EXPECT_EQ(s.snapshots, 0u);
}

TEST(Play, NoServerMeansNoConnection) {
  bot::Options o;
  o.addr = "127.0.0.1:9";  // discard: nobody answers
  o.duration = 0.1;
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  std::FILE* sink = std::tmpfile();
  bot::Printer events(sink);
  bot::Progress progress;
  std::stop_source stop;
  // Ends the connection attempt from outside while play blocks this thread. Declared after the
  // stop source, so it is joined before the source goes away.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto s = bot::play(o, *ctx, 0, events, progress, stop.get_token());
  std::fclose(sink);
  EXPECT_FALSE(s.welcomed);
  // Only the prefix is fixed, since the rest depends on how the attempt ended.
  EXPECT_EQ(s.reason.rfind("connect: ", 0), 0u) << s.reason;
}

}  // namespace
