// Reading scripts: steps, lines, words and quotes, and the errors that stop a bad script
// before the bot connects.
#include "bot/script.h"

#include <gtest/gtest.h>

namespace {

TEST(Script, ReadsStepsAndTheirLines) {
  auto s = bot::Script::parse(
      "# a comment line\n"
      "wait 0.5 ; press use   # pressed once\n"
      "\n"
      "expect notice \"a; b # c\" within 2\n"
      "send say text: \"hi \\\"there\\\"; #1\"\n");
  ASSERT_TRUE(s) << s.error().text();
  struct want {
    int line;
    const char* text;
  };
  const want steps[] = {{2, "wait 0.5"},
                        {2, "press use"},
                        {4, "expect notice \"a; b # c\" within 2"},
                        {5, "send say text: \"hi \\\"there\\\"; #1\""}};
  // Stops here on a mismatch, since the loop indexes both lists by the same number.
  ASSERT_EQ(s->steps().size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(s->steps()[i].line, steps[i].line);
    EXPECT_EQ(s->steps()[i].text, steps[i].text);
  }
}

TEST(Script, Words) {
  // Runs of spaces separate once. Quotes may wrap a whole word or only its end, and they are
  // dropped: "text=a b" and text="d\"e" give text=a b and text=d"e. Outside quotes a backslash is
  // an ordinary character, as in f\g, and "" is a word of its own, an empty one.
  auto w = bot::words(R"(expect  message heard "text=a b" text="d\"e" f\g "")");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (std::vector<std::string>{"expect", "message", "heard", "text=a b", "text=d\"e", "f\\g", ""}));
  // A quote left open is an error and not a word that runs to the end.
  EXPECT_FALSE(bot::words("say \"open"));
}

TEST(Script, StopsAndStationsComeFromTheMap) {
  bot::MapPoints map;
  // One stop and two stations, so stop 1 is the first number out of range and the two counts in
  // the errors differ.
  map.stops = {{1, 2, 3, 4, 1, 0}};
  map.stations = {{5, 6}, {7, 8}};
  struct Case {
    const char* script;
    bool withMap;
    const char* error;  // empty: it parses
  };
  // The same step numbers are judged while the script is read, so a bad one stops it before the
  // bot connects. Without a map even number 0 is refused. Numbers count from 0, and a negative or
  // fractional one is turned down like one past the end.
  const Case cases[] = {
      {"to-stop 0 within 5; walk-to station 1 within 9", true, ""},
      {"to-stop 0", false, "script line 1: to-stop 0: stop numbers need the bot's -map DIR"},
      {"walk-to station 0", false, "script line 1: walk-to station 0: station numbers need the bot's -map DIR"},
      {"to-stop 1", true, "script line 1: to-stop 1: no stop \"1\": the map has 1"},
      {"walk-to station -1", true, "script line 1: walk-to station -1: no station \"-1\": the map has 2"},
      {"walk-to station 0.5", true, "script line 1: walk-to station 0.5: no station \"0.5\""},
      {"walk-to station", true, "script line 1: walk-to station: want \"station K\""},
      {"to-stop", true, "script line 1: to-stop: want a stop number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = bot::Script::parse(c.script, c.withMap ? &map : nullptr);
    // An empty string here marks a script that has to parse.
    if (*c.error == 0) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // script that parsed.
      EXPECT_TRUE(s) << s.error().text();
      continue;
    }
    // ASSERT, because error() below has no meaning when parsing succeeded.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
  }
  // The bundled map's places name both.
  auto bundled = bot::loadMapPoints(std::string(CITY_SOURCE_DIR) + "/data/map");
  // The pointer accesses below need a value, so a load failure ends the test here with its reason.
  ASSERT_TRUE(bundled) << bundled.error().text();
  EXPECT_FALSE(bundled->stops.empty());
  EXPECT_FALSE(bundled->stations.empty());
  // A missing directory is reported as an error and not as an empty map.
  EXPECT_FALSE(bot::loadMapPoints("/nonexistent"));
}

TEST(Script, BadScriptsNameTheirLine) {
  struct Case {
    const char* script;
    const char* error;  // the start of the error
  };
  const Case cases[] = {
      {"wait 1\nfly 3", "script line 2: fly 3: unknown step \"fly\""},
      {"wait x", "script line 1: wait x: bad number \"x\""},
      {"wait -1", "script line 1: wait -1: bad number \"-1\" (seconds are not negative)"},
      {"wait 1 2", "script line 1: wait 1 2: want one number"},
      {"drive 1 0", "script line 1: drive 1 0: too few words"},
      {"drive 2 0 1", "script line 1: drive 2 0 1: throttle and steer are -1 to 1"},
      {"drive 1 0 1 jump", "script line 1: drive 1 0 1 jump: unknown button \"jump\""},
      {"drive-until 1 0", "script line 1: drive-until 1 0: want THROTTLE STEER FIELD OP VALUE"},
      {"drive-until 1 0 speed > 1", "script line 1: drive-until 1 0 speed > 1: no own field \"speed\""},
      {"drive-until 1 0 x changed", "script line 1: drive-until 1 0 x changed: want FIELD OP VALUE"},
      {"press", "script line 1: press: want a button"},
      {"walk-to 3", "script line 1: walk-to 3: want X Y or car"},
      {"walk-to car mine", "script line 1: walk-to car mine: want \"car\" or \"car other\""},
      {"walk-to money here", "script line 1: walk-to money here: want \"money\" alone"},
      {"walk-to person now", "script line 1: walk-to person now: want \"person\" or \"person hold\""},
      {"walk-to branch -1", "script line 1: walk-to branch -1: bad branch \"-1\""},
      {"walk-to branch", "script line 1: walk-to branch: want \"branch K\""},
      {"walk-to 1 2 within soon", "script line 1: walk-to 1 2 within soon: bad number \"soon\""},
      {"walk-to entity x", "script line 1: walk-to entity x: bad entity identifier \"x\""},
      {"walk-to entity 1 2", "script line 1: walk-to entity 1 2: want one entity identifier"},
      {"\n\nexpect notice \"unclosed", "script line 3: expect notice \"unclosed: open quote"},
      {"expect notice \"a\nb\"", "script line 1: expect notice \"a: open quote"},
      {"send nosuch", "script line 1: send nosuch: unknown message case \"nosuch\""},
      {"send say text: 3", "script line 1: send say text: 3: bad say body: column"},
      {"send say nofield: 1", "script line 1: send say nofield: 1: bad say body"},
      {"expect message heard nofield=1",
       "script line 1: expect message heard nofield=1: no field \"nofield\" in CityHeard"},
      {"expect message heard text>b", "script line 1: expect message heard text>b: text compares with = or != only"},
      {"expect message heard entity_id=x", "script line 1: expect message heard entity_id=x: bad number \"x\""},
      {"expect message heard entity_id", "script line 1: expect message heard entity_id: no comparison"},
      {"expect message welcome phones.x=1",
       "script line 1: expect message welcome phones.x=1: \"phones\" needs [index]"},
      {"expect message welcome phones[a].x=1", "script line 1: expect message welcome phones[a].x=1: bad index"},
      {"expect message welcome phones[0]=1",
       "script line 1: expect message welcome phones[0]=1: \"phones[0]\" is a message"},
      {"expect message heard text changed", "script line 1: expect message heard text changed:"},
      {"expect own speed > 1", "script line 1: expect own speed > 1: no own field \"speed\""},
      {"expect own cash ~ 1", "script line 1: expect own cash ~ 1: unknown comparison \"~\""},
      {"expect own cash >", "script line 1: expect own cash >: want FIELD OP VALUE"},
      {"expect cash > 5", "script line 1: expect cash > 5: want N, >= N or <= N"},
      {"expect seen cow > 1", "script line 1: expect seen cow > 1: unknown kind \"cow\""},
      {"expect seen car > 1 colour red", "script line 1: expect seen car > 1 colour red: unknown filter \"colour\""},
      {"expect seen car >", "script line 1: expect seen car >: want a value after >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = bot::Script::parse(c.script);
    ASSERT_FALSE(s);
    // Compares only the start, so an entry may leave out the tail of a long reason.
    EXPECT_EQ(s.error().text().rfind(c.error, 0), 0u) << s.error().text();
  }
  // Every step that reads well parses, with the forms each one takes.
  const char* good =
      "drive 1 -0.5 2 brake hold\ndrive-until 1 0 durability <= 0 within 20\nwait 0\npress select3 0.5\nwalk-to 1.5 -2 "
      "within 3\nwalk-to car other\n"
      "send say text: \"hi\"\nsend hello\nexpect message heard entity_id>=1 text!=\"x y\" within 2\n"
      "expect message welcome phones=0 phones[2].x<=4\nexpect message respect gangs[vipers]>=5 hq[0].gang=x\n"
      "expect notice \"Hello\"\nexpect own health >= 50\nexpect own on_foot=true\nexpect own id changed within 1\n"
      "expect own near 1 2 3 within 4\nexpect cash 10\nexpect cash >= -5 within 1\nexpect cash <= 0\n"
      "expect seen person >= 15 within 15\nexpect seen car changed near 1 2 30 model 3\nexpect seen car = 1 near me "
      "3\n";
  auto s = bot::Script::parse(good);
  EXPECT_TRUE(s) << s.error().text();
}

}  // namespace
