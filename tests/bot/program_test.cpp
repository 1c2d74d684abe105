// build/bot as a program: its command line, its event and summary lines, and the JSON
// objects tests and load runs read.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "bot/bot.h"
#include "bot/support/standin.h"
#include "net/support/child.h"
#include "net/support/echo.h"

namespace {

using namespace std::chrono_literals;

const std::string kBot = std::string(CITY_BINARY_DIR) + "/bot";

std::string certFile() {
  static const std::string path = [] {
    std::string p = base::joinPath(testing::TempDir(), "city-bot-" + std::to_string(::getpid()) + ".pem");
    if (!net::writeCertificate(p, nettest::testCert())) std::abort();
    return p;
  }();
  return path;
}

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
  const Case cases[] = {
      {{"-h"}, 0, "-map-id string"},
      {{"-duration", "1"}, 2, "-cert is required"},
      {{"-cert", certFile(), "-clients", "0"}, 2, "-clients must be at least 1"},
      {{"-cert", "/no/such/file.pem"}, 1, "read certificate: open /no/such/file.pem"},
      {{"-cert", certFile(), "-drive", "9:9"}, 2, "-drive: bad drive step 9:9"},
      {{"-bogus"}, 2, "bogus"},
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
  ASSERT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_EQ(r.output.rfind(R"({"welcomed":true,"reason":"","snapshots":)", 0), 0u) << r.output;
  auto s = base::json::decode<bot::Summary>(r.output);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GT(s->snapshots, 0u);
  EXPECT_EQ(s->entity, 7u);
  EXPECT_EQ(s->cash, 250);
  EXPECT_EQ(server.hello.token(), "dev");
}

TEST(Program, TextLinesOfARejectedClient) {
  bottest::StandIn server;
  server.rejectWith = "server full";
  server.start();
  auto r = run({"-addr", server.addr(), "-cert", certFile(), "-duration", "2"});
  server.stop();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("bot 0: reject reason=\"server full\"\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bot 0: not welcomed reason=\"server full\"\n"), std::string::npos) << r.output;
}

}  // namespace
