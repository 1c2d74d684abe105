// Every script step against the stand-in server: each passes where its condition holds and
// fails, naming its line and why, where it does not.
#include <gtest/gtest.h>

#include <future>

#include "bot/bot.h"
#include "bot/script.h"
#include "bot/support/standin.h"
#include "net/support/echo.h"

namespace {

bot::Summary play(const std::string& script, double seconds = 8, std::shared_ptr<const bot::MapPoints> map = nullptr) {
  bottest::StandIn server;
  server.start();
  bot::Options o;
  o.addr = server.addr();
  o.token = "dev";
  o.duration = seconds;
  o.script = script;
  o.map = std::move(map);
  auto ctx = net::Context::client(nettest::testCert().pem(), "localhost");
  // With BOT_EVENTS set in the environment the event lines appear on stderr, which helps when a
  // script fails. Otherwise they go to a temporary file.
  std::FILE* sink = std::getenv("BOT_EVENTS") ? stderr : std::tmpfile();
  bot::Printer events(sink);
  bot::Progress progress;
  auto s = bot::play(o, *ctx, 0, events, progress, {});
  // Only the temporary file is ours to close; stderr stays open for the rest of the process.
  if (sink != stderr) std::fclose(sink);
  server.stop();
  return s;
}

TEST(Steps, EachPassesWhereItsConditionHolds) {
  const char* scripts[] = {
      // The welcome and the notice that follows it are there from the start.
      "expect message welcome entity_id=7 tick_rate>=30; expect notice \"hello there\" within 2",
      "expect own health = 200; expect own near 12.5 -3.25 0.1; expect own on_foot = false; expect own cash>=250",
      "expect seen car = 1 model 3 near 40 -3.25 1; expect seen person >= 1; expect seen car = 0 model 4",
      "expect seen car = 1 near me 28; expect seen car = 0 near me 27",
      "drive 1 0 1; expect own x > 15; expect own y = -3.25; expect own x changed within 1",
      "drive-until 1 0 x>=20 within 5; expect own x >= 20",
      "wait 0.3; press attack; expect cash 10 within 2; press attack 0.1; expect cash >= 5 within 2",
      "send say text: \"hi; there\"; expect message heard entity_id=7 text=\"hi; there\" within 2",
      "walk-to 20 -3.25 within 5; expect own near 20 -3.25 1.5",
      "walk-to branch 0 within 5; expect own near 20 -3.25 1.5",
      // Out of the car, back to it, then to the other one.
      "press use; expect own on_foot = 1 within 1; walk-to car within 1; walk-to car other within 10; "
      "expect own near 40 -3.25 1.5",
      "press use; expect own on_foot = 1 within 1; walk-to person within 10; expect seen person = 1 near me 0.7",
      "press use; expect own on_foot = 1 within 1; walk-to entity 501 within 10; expect own near 40 -3.25 1.5",
  };
  // The scripts play at once, each against its own stand-in.
  std::vector<std::future<bot::Summary>> runs;
  // launch::async gives each script its own thread. A deferred run would only begin at get(), one
  // after another. The lambda copies a pointer to a string literal, which outlives the run.
  for (const char* script : scripts) runs.push_back(std::async(std::launch::async, [script] { return play(script); }));
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    SCOPED_TRACE(scripts[i]);
    // Waits for the run to finish. Results are taken in the order of the scripts, whichever ends
    // first.
    const bot::Summary s = runs[i].get();
    EXPECT_TRUE(s.welcomed) << s.reason;
    EXPECT_EQ(s.script, "passed") << "line " << s.line << ": " << s.why;
    EXPECT_TRUE(bot::succeeded(s));
  }
}

// The stops and stations of a map: a stop 15 blocks ahead of the car and one behind it,
// facing the other way; a station beside the road.
TEST(Steps, ToAStopAndToAStation) {
  auto map = std::make_shared<bot::MapPoints>();
  // The script's check looks for the car around the second pair, 27.5 -3.25, which is on its own
  // line of travel. The last pair is the direction: 1 0 matches the car's heading at the start, -1
  // 0 is against it.
  map->stops = {{27.5, -1, 27.5, -3.25, 1, 0}, {5, -5.5, 5, -3.25, -1, 0}};
  // 3.25 blocks to the side of the car's line, so walking there takes a turn and not just a
  // straight run.
  map->stations = {{20, 0}};
  struct Case {
    const char* script;
    const char* why;  // empty: it passes
  };
  const Case cases[] = {
      {"to-stop 0 within 8; expect own near 27.5 -3.25 4", ""},
      {"to-stop 1 within 0.5", "still"},
      {"press use; expect own on_foot = 1 within 1; walk-to station 0 within 8; expect own near 20 0 1.5", ""},
      {"press use; expect own on_foot = 1 within 1; to-stop 0 within 0.5", "not in a car"},
  };
  std::vector<std::future<bot::Summary>> runs;
  // The lambda refers to the table entry, which works because cases outlives runs, and the futures
  // of std::async wait for their threads when destroyed. Passing cases get 10 s, more than their
  // time limits together (1 + 8); failing ones give up by themselves within 2.
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, [&c, map] { return play(c.script, *c.why ? 2 : 10, map); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].script);
    const bot::Summary s = runs[i].get();
    EXPECT_TRUE(s.welcomed) << s.reason;
    if (*cases[i].why == 0) {
      EXPECT_EQ(s.script, "passed") << "line " << s.line << ": " << s.why;
    } else {
      // A failure has to come from the step itself, with its own reason, and not from the run
      // ending.
      EXPECT_EQ(s.script, "failed");
      EXPECT_EQ(s.why.rfind(cases[i].why, 0), 0u) << s.why;
    }
  }
}

TEST(Steps, EachFailsNamingItsLineAndWhy) {
  struct Case {
    const char* script;
    int line;
    const char* why;  // the start of it, where it depends on how far the bot came
  };
  // Full texts where the outcome is fixed, beginnings where it depends on the distance covered.
  // From 12.5 -3.25 the origin is sqrt(156.25 + 10.56) = 12.9 blocks away. 500 500 is about 700.7
  // away, and at 6 blocks a second half a second brings the bot at most 3 nearer, so "still 69"
  // fits. The second "hello there" fails because the first step has used up the only notice.
  const Case cases[] = {
      {"expect message welcome entity_id=8", 1, "no message welcome entity_id=8"},
      {"expect message heard within 0.3", 1, "no message heard within 0.3 s"},
      {"expect notice \"hello there\" within 2\nexpect notice \"hello there\"", 2, "no notice \"hello there\""},
      {"expect notice \"goodbye\" within 0.5", 1, "no notice \"goodbye\" within 0.5 s"},
      {"expect own cash > 1000", 1, "own cash is 250"},
      {"wait 0.1\nexpect own near 0 0 1", 2, "own position 12.9 blocks away"},
      {"expect own y changed within 0.5", 1, "own y is -3.25 within 0.5 s"},
      {"expect seen car >= 2", 1, "saw 1 car"},
      {"expect seen person = 1 near 50 50 5", 1, "saw 0 person"},
      {"expect seen car >= 1 near me 5", 1, "saw 0 car"},
      {"expect cash 10 within 0.5", 1, "cash changed by 0 within 0.5 s"},
      {"press attack\nexpect cash <= -10 within 1", 2, "cash changed by 10 within 1 s"},
      {"walk-to 500 500 within 0.5", 1, "still 69"},
      {"walk-to branch 1 within 0.3", 1, "no branch 1 in the welcome within 0.3 s"},
      {"drive-until 0 0 x>=20 within 0.3", 1, "own x is 12.5 within 0.3 s"},
      {"walk-to car other within 0.5", 1, "car 501 still 2"},
      {"walk-to person within 0.5", 1, "not on foot"},
      {"walk-to money within 0.5", 1, "no money seen within 0.5 s"},
      {"press use\nwalk-to person within 0.5", 2, "person 900 still"},
      {"walk-to entity 501 within 0.5", 1, "entity 501 still 2"},
      {"walk-to entity 999 within 0.5", 1, "entity 999 out of sight within 0.5 s"},
      {"send say text: \"x\"\nexpect message heard text=y within 1", 2, "no message heard text=y within 1 s"},
      {"wait 0.2\nwait 5", 2, "unfinished at -duration (1.5 s)"},
  };
  std::vector<std::future<bot::Summary>> runs;
  // 1.5 s is longer than the time limits in the table, so those run out first. Only the last case,
  // which waits for 5 s, is cut off by the duration.
  for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [&c] { return play(c.script, 1.5); }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.script);
    const bot::Summary s = runs[i].get();
    EXPECT_TRUE(s.welcomed) << s.reason;
    EXPECT_EQ(s.script, "failed");
    // Shows that the steps before the failing one passed, as the script stops at the first
    // failure.
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.why.rfind(c.why, 0), 0u) << s.why;
    EXPECT_FALSE(bot::succeeded(s));
  }
}

}  // namespace
