// Translation: the two tables, formats with translated arguments, notices.
#include <gtest/gtest.h>

#include "base/file.h"
#include "server_fixture.h"

namespace {

using servertest::fixture;

// Keyed by the English text, with formats stored whole. Речная has no entry, so its change to
// River Street below does not come from this table.
city::wordTable russian() {
  return {{"Welcome to %s", "Добро пожаловать в %s"}, {"Riverside", "Риверсайд"}, {"%d%% done", "%d%% готово"}};
}

TEST(Lang, TrPicksTheTableByLanguage) {
  fixture fx({}, russian());
  struct tc {
    const char* lang;
    bool session;
    const char* text;
    const char* want;
  };
  const tc cases[] = {
      {"ru", true, "Riverside", "Риверсайд"},
      {"ru", true, "Речная", "Речная"},  // a Russian player sees the local name
      {"en", true, "Речная", "River Street"},
      {"", false, "Речная", "River Street"},   // no session: English place names
      {"RU", true, "Riverside", "Riverside"},  // only exactly "ru" is Russian
      {"ru-RU", true, "Речная", "River Street"},
      {"ru", true, "Not in the table", "Not in the table"},
  };
  for (const auto& t : cases) {
    // Setting the language is enough for a lookup; when the row has no session, a null pointer is
    // passed instead.
    city::session ss;
    ss.lang = t.lang;
    EXPECT_EQ(fx.srv->tr(t.session ? &ss : nullptr, std::string(t.text)), t.want) << t.lang << " " << t.text;
  }
}

TEST(Lang, FTranslatesTheFormatAndTextArgumentsOnly) {
  fixture fx({}, russian());
  city::session ru;
  ru.lang = "ru";
  // The format is looked up before it is filled, and the argument separately. Filling first would
  // give "Welcome to Riverside", which the table lacks.
  EXPECT_EQ(fx.srv->f(&ru, "Welcome to %s", "Riverside"), "Добро пожаловать в Риверсайд");
  EXPECT_EQ(fx.srv->f(&ru, "Welcome to %s", std::string("Riverside")), "Добро пожаловать в Риверсайд");
  EXPECT_EQ(fx.srv->f(&ru, "%d%% done", 5), "5% готово");
  // Without arguments nothing is formatted: a doubled percent sign stays doubled.
  EXPECT_EQ(fx.srv->f(&ru, "%d%% done"), "%d%% готово");
  EXPECT_EQ(fx.srv->f(nullptr, "Welcome to %s", "Речная"), "Welcome to River Street");
  // A template that does not fit its arguments prints a marker, never crashes.
  EXPECT_EQ(fx.srv->f(nullptr, "%d", "x"), "%!d(string=x)");
}

TEST(Lang, TellAllReachesWelcomedSessionsEachInItsLanguage) {
  fixture fx({}, russian());
  auto ru = servertest::hello("ivan");
  ru.set_lang("ru");
  servertest::client a = fx.open(), b = fx.open(), c = fx.open(), joining = fx.open();
  fx.tick();
  fx.sendHello(a, ru);
  fx.sendHello(b, servertest::hello("bob"));
  fx.sendHello(c, servertest::hello("cy"));
  fx.tick();
  fx.pump();
  fx.tick();
  // This hello gets one tick, without the pump and second tick the others had, so the client is
  // still joining when tellAll runs.
  fx.sendHello(joining, servertest::hello("dan"));
  fx.tick();
  // Takes what already waits for each client, so that the next listen does not mix it with the
  // notice.
  for (auto* cl : {&a, &b, &c, &joining}) cl->listen(fx.now());
  fx.srv->tellAll("Welcome to %s", "Riverside");
  auto notice = [&](servertest::client& cl) {
    auto h = cl.listen(fx.now());
    // Anything but exactly one message reads as "none", so a notice sent twice fails too.
    return h.reliable.size() == 1 ? h.reliable[0].job().notice() : std::string("none");
  };
  EXPECT_EQ(notice(a), "Добро пожаловать в Риверсайд");
  EXPECT_EQ(notice(b), "Welcome to Riverside");
  EXPECT_EQ(notice(c), "Welcome to Riverside");
  EXPECT_EQ(notice(joining), "none");
}

// A missing words file gives an empty table, while LoadJobs fails on a missing file. A file that
// exists must map text to text: the number 1 is refused.
TEST(LoadWords, MissingIsEmptyAndBadTextFails) {
  const std::string dir = ::testing::TempDir();
  auto none = city::LoadWords(dir + "/no-such-words.json");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const std::string bad = dir + "/bad-words.json";
  ASSERT_TRUE(base::writeFile(bad, "{\"a\": 1}").has_value());
  auto r = city::LoadWords(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("parse words: ", 0), 0u) << r.error().text();
  auto bundled = city::LoadWords(servertest::data("i18n/ru.json"));
  ASSERT_TRUE(bundled.has_value()) << bundled.error().text();
  // Looking for a known key makes a bundled file that loads but is empty fail.
  EXPECT_TRUE(bundled->contains("city is full"));
}

}  // namespace
