// The real server on loopback, played by the real bot.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "e2e/support/proc.h"

namespace {

using namespace std::chrono_literals;
using e2e::Server;

// Only the first summary counts. A run without one yields a text that matches no expected reason,
// so the comparison fails readably instead of indexing an empty vector.
std::string reasonOf(const e2e::BotRun& r) {
  return r.summaries.empty() ? "no summary" : r.summaries[0]["reason"].get<std::string>();
}

// The pattern joins the fields with single spaces and ends at the newline, so a field added,
// dropped or moved breaks this test. What stands before msg= is not looked at.
TEST(City, StartedLineCarriesItsFieldsInOrder) {
  Server s;
  const std::string log = s.log();
  std::regex line(
      "msg=\"city server started\" map=riverside size=\\d+x\\d+ addr=127\\.0\\.0\\.1:\\d+ tick_rate=30 zones=4 "
      "road_edges=\\d+ hospitals=\\d+ police_stations=\\d+ workshops=\\d+ voice=\"\" post_offices=\\d+ phones=\\d+ "
      "addresses=\\d+\n");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  EXPECT_EQ(log.find(s.token), std::string::npos);
}

// GET of a loopback URL: (HTTP status, body); status 0 when nothing answered.
std::pair<long, std::string> httpGet(const std::string& url) {
  // The status stays 0 unless the whole transfer succeeds, which lets callers poll a server that
  // is not listening yet.
  std::pair<long, std::string> out{0, {}};
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.second);
  // curl_easy_setopt is variadic, so the plus sign turns the lambda into a plain function pointer
  // before it is passed. Returning size * n reports every byte as taken; a smaller number would
  // make curl abort the transfer.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* body) {
        static_cast<std::string*>(body)->append(p, size * n);
        return size * n;
      });
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.first);
  curl_easy_cleanup(c);
  return out;
}

TEST(City, ProfilingEndpointHandsOutCpuProfiles) {
  const std::string pprof = "127.0.0.1:" + std::to_string(e2e::freePort());
  Server s({"-pprof", pprof});
  std::pair<long, std::string> index;
  // Refused connections fail at once, so 50 tries with 100 ms pauses give the endpoint about 5 s
  // to come up.
  for (int i = 0; i < 50 && index.first != 200; ++i) {
    index = httpGet("http://" + pprof + "/debug/pprof/");
    if (index.first != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(index.first, 200);
  auto [status, body] = httpGet("http://" + pprof + "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(status, 200);
  // A CPU profile opens with the 64-bit header words 0, 3 (header size), 0 (version).
  ASSERT_GE(body.size(), 24u);
  std::uint64_t words[3];
  // The size check above must stay fatal: this copies 3 * 8 = 24 bytes out of the body.
  std::memcpy(words, body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  // A profiling address already taken does not stop a second server.
  Server again({"-pprof", pprof});
  EXPECT_NE(again.log().find("city server started"), std::string::npos);
}

TEST(City, WelcomedInACarThatFollowsTheThrottle) {
  Server s;
  auto r = e2e::runBot(s, {"-duration", "3", "-drive", "127:0:0:3"}, 30s);
  ASSERT_EQ(r.summaries.size(), 1u) << r.events;
  const auto& sum = r.summaries[0];
  EXPECT_TRUE(sum["welcomed"].get<bool>()) << r.events;
  // 3 s at 30 ticks per second, one snapshot every 3 ticks.
  EXPECT_GE(sum["snapshots"].get<int>(), 20);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.events, m, std::regex("spawn=([-0-9.]+),([-0-9.]+)"))) << r.events;
  // The start comes from the bot's printed spawn and the end from its summary, so the distance is
  // a straight line and holds for whichever way the car faced.
  const double dx = sum["x"].get<double>() - std::stod(m[1]), dy = sum["y"].get<double>() - std::stod(m[2]);
  EXPECT_GT(std::hypot(dx, dy), 5) << "the car did not move under full throttle";
  EXPECT_EQ(sum["entity"].get<std::uint32_t>() != 0, true);
  EXPECT_TRUE(e2e::waitFor(s.proc.err, "msg=\"player joined\"", 5s));
}

TEST(City, RejectsArriveAndTheConnectionCloses) {
  Server s;
  struct tc {
    std::vector<std::string> flags;
    std::string reason;
  };
  // Reasons are compared whole, so their wording is part of the test. The cases share one server,
  // which must go on answering after each rejection.
  const tc cases[] = {
      {{"-protocol", "7"}, "protocol 7, server speaks 1"},
      {{"-map-id", "x"}, "map \"x\", server runs \"riverside\""},
      {{"-token", "nope"}, "bad token"},
  };
  for (const auto& t : cases) {
    auto flags = t.flags;
    flags.insert(flags.end(), {"-duration", "3"});
    auto r = e2e::runBot(s, flags, 30s);
    EXPECT_EQ(reasonOf(r), t.reason) << r.events;
    EXPECT_FALSE(r.summaries.at(0)["welcomed"].get<bool>());
  }
  EXPECT_TRUE(e2e::waitFor(s.proc.err, "msg=\"player rejected\" reason=\"bad token\"", 5s));
}

TEST(City, FullCityAndJoiningAgain) {
  Server s({"-max-players", "1"});
  e2e::BotRun first;
  // runBot blocks until its bot is done, so the first player needs a thread of its own to be still
  // on when the second one tries. Its 5 s outlast the other's 2 s.
  std::thread a([&] { first = e2e::runBot(s, {"-duration", "5", "-name", "ana"}, 30s); });
  ASSERT_TRUE(e2e::waitFor(s.proc.err, "player joined", 10s));
  auto full = e2e::runBot(s, {"-duration", "2", "-name", "bo"}, 30s);
  EXPECT_EQ(reasonOf(full), "city is full");
  a.join();

  // With room, the same player joining again drops the older session.
  Server t({"-max-players", "4"});
  // The thread writes to first again, which is sound only because the earlier thread was joined
  // before.
  std::thread b([&] { first = e2e::runBot(t, {"-duration", "5", "-name", "ana"}, 30s); });
  ASSERT_TRUE(e2e::waitFor(t.proc.err, "player joined", 10s));
  auto again = e2e::runBot(t, {"-duration", "2", "-name", "ana"}, 30s);
  EXPECT_TRUE(again.summaries.at(0)["welcomed"].get<bool>());
  b.join();
  EXPECT_TRUE(e2e::waitFor(t.proc.err, "why=\"joined again\"", 5s)) << t.log();
}

TEST(City, CommandLine) {
  // Both values begin with "very-secret", as does the malformed one below, so one search of the
  // output catches a leak of any of them.
  const std::map<std::string, std::string> secrets = {{"KIV_DEV_TOKEN", "very-secret-token"},
                                                      {"KIV_CITY_SECRET", "very-secret-city"}};
  struct tc {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    int status;
    std::string inErr;
  };
  // Each row should fail for one cause only: the plain http row has its secrets set so that a
  // missing one cannot be the reason, and the https row gets past the scheme rule to reach the
  // control character.
  const tc cases[] = {
      {{"./city", "-h"}, secrets, 0, "-dev-token"},
      {{"./city", "-no-such-flag"}, secrets, 2, "-dev-token"},
      {{"./city", "-addr", "127.0.0.1:1"},
       {},
       1,
       "msg=\"city server stopped\" err=\"set -meta, or -dev-token (KIV_DEV_TOKEN)\""},
      {{"./city", "-meta", "http://127.0.0.1:1"}, {}, 1, "-meta needs -city-secret (KIV_CITY_SECRET)"},
      {{"./city", "-meta", "http://meta.example.com"},
       secrets,
       1,
       "msg=\"city server stopped\" err=\"-meta must be https (plain http only to a loopback address)\""},
      {{"./city", "-meta", "https://meta.example.com"},
       {{"KIV_CITY_SECRET", "very-secret\r\nX-Forged: 1"}},
       1,
       "err=\"-city-secret holds a control character\""},
      {{"./city", "-map", "/no/such/map"}, secrets, 1, "err=\"load map: "},
      {{"./city", "-cert-out", "/no/such/dir/cert.pem", "-addr", "127.0.0.1:1"},
       secrets,
       1,
       "err=\"write certificate: "},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.argv.back());
    auto p = e2e::spawn(t.argv, t.env);
    EXPECT_EQ(e2e::waitExit(p, 30s), t.status);
    const std::string err = e2e::readAll(p.err);
    EXPECT_NE(err.find(t.inErr), std::string::npos) << err;
    EXPECT_EQ(err.find("very-secret"), std::string::npos) << err;
  }
}

TEST(City, TerminateExitsCleanlyWithoutALogLine) {
  Server s;
  const std::string before = s.log();
  // A process killed by the signal would give 128 + 15 = 143, so 0 shows that the server handled
  // it and exited by itself.
  EXPECT_EQ(s.stop(SIGTERM), 0);
  EXPECT_EQ(s.log(), before);
}

TEST(City, InterruptExitsCleanlyWithAPlayerOn) {
  Server s;
  std::thread a([&] { e2e::runBot(s, {"-duration", "3"}, 30s); });
  ASSERT_TRUE(e2e::waitFor(s.proc.err, "player joined", 10s));
  EXPECT_EQ(s.stop(SIGINT), 0);
  // The thread uses the server by reference, so it has to end before s goes out of scope.
  a.join();
}

TEST(City, ClosingStandardInputStopsAStdinParentServer) {
  Server s({"-stdin-parent"});
  close(s.proc.stdinFd);
  // The descriptor is marked as gone, since its number may be reused and must not be closed a
  // second time.
  s.proc.stdinFd = -1;
  EXPECT_EQ(e2e::waitExit(s.proc, 10s), 0);
  EXPECT_NE(s.log().find("msg=\"parent closed standard input, stopping\""), std::string::npos) << s.log();
}

}  // namespace
