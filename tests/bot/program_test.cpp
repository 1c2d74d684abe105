// build/bot as a program: its command line, its event and summary lines, and the JSON
// objects tests and load runs read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/file.h"
#include "base/json.h"
#include "bot/bot.h"
#include "bot/support/standin.h"
#include "net/support/child.h"
#include "net/support/echo.h"

namespace {

using namespace std::chrono_literals;

const std::string kBot = std::string(CITY_BINARY_DIR) + "/bot";

// Writes the test certificate on the first call and returns the same path from then on. The
// process number in the name keeps test processes running side by side from overwriting each
// other's file.
std::string certFile() {
  static const std::string path = [] {
    std::string p = base::joinPath(testing::TempDir(), "city-bot-" + std::to_string(::getpid()) + ".pem");
    // There is no result to hand an error through, and the tests that need the path can't go on
    // without it.
    if (!net::writeCertificate(p, nettest::testCert())) std::abort();
    return p;
  }();
  return path;
}

// Puts the program's path in front of the arguments. Only CommandLine asks for stderr too, as it
// looks for usage errors in the output; the JSON tests need output that holds nothing but the
// object.
nettest::ChildResult run(std::vector<std::string> args, bool withStderr = false) {
  args.insert(args.begin(), kBot);
  return nettest::runChild(args, "", 0s, 20s, withStderr);
}

TEST(Program, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // No server runs here, so each case has to end before the bot needs one. Bad arguments and bad
  // scripts exit with 2, even when the script file can't be read, while a certificate that can't
  // be read exits with 1.
  const Case cases[] = {
      {{"-h"}, 0, "-map-id string"},
      {{"-duration", "1"}, 2, "-cert is required"},
      {{"-cert", certFile(), "-clients", "0"}, 2, "-clients must be at least 1"},
      {{"-cert", "/no/such/file.pem"}, 1, "read certificate: open /no/such/file.pem"},
      {{"-cert", certFile(), "-drive", "9:9"}, 2, "-drive: bad drive step 9:9"},
      {{"-bogus"}, 2, "bogus"},
      {{"-cert", certFile(), "-steps", "wait 1; fly"}, 2, "bot: script line 1: fly: unknown step \"fly\""},
      {{"-cert", certFile(), "-steps", "wait 1\nwait x"}, 2, "bot: script line 2: wait x: bad number \"x\""},
      {{"-cert", certFile(), "-steps", "expect notice \"open"}, 2, "open quote"},
      {{"-cert", certFile(), "-script", "/no/such/script"}, 2, "bot: read script: "},
      {{"-cert", certFile(), "-script", "a", "-steps", "wait 1"}, 2, "give -script or -steps, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args, true);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

TEST(Program, JsonSummary) {
  bottest::StandIn server;
  server.start();
  auto r = run({"-addr", server.addr(), "-cert", certFile(), "-token", "dev", "-duration", "0.5", "-json"});
  server.stop();
  EXPECT_EQ(r.status, 0) << r.output;
  // One newline in the whole output means that no event line is mixed in with the JSON object. An
  // ASSERT, because the decoding below takes the output as a single object.
  ASSERT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  // Stops just before the snapshot count, which varies from run to run.
  EXPECT_EQ(r.output.rfind(R"({"welcomed":true,"reason":"","snapshots":)", 0), 0u) << r.output;
  auto s = base::json::decode<bot::Summary>(r.output);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GT(s->snapshots, 0u);
  EXPECT_EQ(s->entity, 7u);
  EXPECT_EQ(s->cash, 250);
  EXPECT_EQ(server.hello().token(), "dev");
}

TEST(Program, ExitsOneWhenAClientFails) {
  struct Case {
    const char* name;
    std::function<void(bottest::StandIn&)> setup;
    std::vector<std::string> args;
    const char* says;
  };
  // Each case expects its exact lines where they are predictable, and a prefix where they depend
  // on the system. In the script case the reported step has lost its indent and its comment, and
  // its line number is 2.
  const Case cases[] = {
      {"a reject",
       [](bottest::StandIn& s) { s.rejectWith = "server full"; },
       {},
       "bot 0: reject reason=\"server full\"\nbot 0: not welcomed reason=\"server full\"\n"},
      {"no welcome in time",
       [](bottest::StandIn& s) { s.silent = true; },
       {"-duration", "1"},
       "bot 0: not welcomed reason=\"no welcome within 1 s\"\n"},
      {"a failed handshake",
       {},
       {"-addr", "127.0.0.1:9", "-duration", "0.5"},
       "bot 0: not welcomed reason=\"connect: "},
      {"one of two clients rejected",
       [](bottest::StandIn& s) { s.rejectName = "bot1"; },
       {"-clients", "2"},
       "bot 1: not welcomed reason=\"not you\"\n"},
      {"a failed script",
       {},
       {"-steps", "wait 0.1\n  expect own cash > 1000  # rich"},
       "bot 0: script line 2: expect own cash > 1000: own cash is 250\nbot 0: own id=7 x=12.5 y=-3.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bottest::StandIn server;
    // Calling an empty std::function throws, hence the check. The setup has to come before start,
    // because the I/O thread reads these fields without a lock.
    if (c.setup) c.setup(server);
    server.start();
    std::vector<std::string> args = {"-addr", server.addr(), "-cert", certFile(), "-duration", "3"};
    // Appended last so that a case's own flags win over the common ones: with -duration 3 and then
    // -duration 1, the message says "within 1 s".
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    server.stop();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
}

// The script needs well under a second: the attack's cash comes 300 ms after the press. Ending
// within 10 s of an allowed 20 shows that the bot left when the script passed and did not wait out
// the duration.
TEST(Program, APassedScriptEndsTheRunAtOnce) {
  bottest::StandIn server;
  server.start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({"-addr", server.addr(), "-cert", certFile(), "-duration", "20", "-json", "-steps",
                "expect notice \"hello there\" within 3; press attack; expect cash 10 within 3"});
  server.stop();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  auto s = base::json::decode<bot::Summary>(r.output);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->script, "passed");
  // The starting 250 plus the 10 that one attack pays.
  EXPECT_EQ(s->cash, 260);
}

}  // namespace
