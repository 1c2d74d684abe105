/*
 * Tests the command-line parser through its outcomes, error texts, usage listing and process exit
 * codes. Parsing writes through pointers registered beforehand, so the tests read results from the
 * bound variables as well as from the returned outcome. The exit tests run the parser in a child
 * process, because there it may end the program.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace {

// Binds one flag of each kind to a member. flags holds the addresses of its siblings, so a Set is
// built in place and used there.
struct Set {
  std::string map = "../data/map", secret;
  std::int64_t players = 0;
  bool parent = false;
  double rate = 0;
  base::Flags flags{"city"};
  Set() {
    flags.text("map", &map, "converted map directory");
    flags.text("dev-token", &secret, "token clients must present", true);
    flags.integer("max-players", &players, "override max_players");
    flags.boolean("stdin-parent", &parent, "stop when standard input closes");
    flags.real("rate", &rate, "a rate");
  }
};

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    base::Flags::Outcome outcome;
    std::string map;
    std::int64_t players;
    bool parent;
    std::size_t rest;
  };
  using O = base::Flags::Outcome;
  // The columns after the outcome are the expected values. Only the first equals sign splits, so
  // --map=x=y yields x=y. A lone -- is consumed, leaving 2 arguments, while a plain word stops
  // parsing and stays, leaving 3.
  const Case cases[] = {
      {{}, O::Ok, "../data/map", 0, false, 0},
      {{"-map", "x"}, O::Ok, "x", 0, false, 0},
      {{"-map=x"}, O::Ok, "x", 0, false, 0},
      {{"--map", "x"}, O::Ok, "x", 0, false, 0},
      {{"--map=x=y"}, O::Ok, "x=y", 0, false, 0},
      {{"-stdin-parent", "-max-players", "3"}, O::Ok, "../data/map", 3, true, 0},
      {{"-stdin-parent", "x"}, O::Ok, "../data/map", 0, true, 1},  // a boolean takes no value
      {{"-stdin-parent=false"}, O::Ok, "../data/map", 0, false, 0},
      {{"-max-players=-2"}, O::Ok, "../data/map", -2, false, 0},
      {{"rest", "-map", "x"}, O::Ok, "../data/map", 0, false, 3},  // stops at the first non-flag
      {{"--", "-map", "x"}, O::Ok, "../data/map", 0, false, 2},
      {{"-h"}, O::Help, "../data/map", 0, false, 0},
      {{"-help"}, O::Help, "../data/map", 0, false, 0},
      {{"--help"}, O::Help, "../data/map", 0, false, 0},
      {{"-nope"}, O::Bad, "../data/map", 0, false, 0},
      {{"-max-players", "many"}, O::Bad, "../data/map", 0, false, 0},
      {{"-max-players", "1.5"}, O::Bad, "../data/map", 0, false, 0},
      {{"-map"}, O::Bad, "../data/map", 0, false, 0},
      {{"-stdin-parent=maybe"}, O::Bad, "../data/map", 0, false, 0},
      {{"---map", "x"}, O::Bad, "../data/map", 0, false, 0},
  };
  for (const auto& c : cases) {
    // A fresh Set per row, so a value stored by one row cannot satisfy the next.
    Set s;
    auto p = s.flags.parse(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << name;
    // A rejected command line must explain itself; the value columns of such rows are not
    // compared.
    if (c.outcome == O::Bad) {
      EXPECT_FALSE(p.error.empty()) << name;
      continue;
    }
    EXPECT_EQ(s.map, c.map) << name;
    EXPECT_EQ(s.players, c.players) << name;
    EXPECT_EQ(s.parent, c.parent) << name;
    EXPECT_EQ(p.rest.size(), c.rest) << name;
  }
}

TEST(Flags, ErrorLines) {
  Set s;
  EXPECT_EQ(s.flags.parse({"-nope"}).error, "flag provided but not defined: -nope");
  EXPECT_EQ(s.flags.parse({"-max-players", "x"}).error, "invalid value \"x\" for flag -max-players: parse error");
  EXPECT_EQ(s.flags.parse({"-map"}).error, "flag needs an argument: -map");
}

TEST(Flags, UsageSortedWithDefaultsButNoSecrets) {
  Set s;
  // Non-empty on purpose: with an empty secret, a listing without a default would prove nothing.
  s.secret = "hunter2";
  base::Flags f("city");
  // Registered before addr, so the expected listing shows sorting by name rather than registration
  // order. The 0 and false defaults are left out of it as well.
  f.text("dev-token", &s.secret, "token clients must present", true);
  f.text("addr", &s.map, "UDP listen address");
  f.integer("max-players", &s.players, "override max_players");
  f.boolean("stdin-parent", &s.parent, "stop when standard input closes");
  EXPECT_EQ(f.usage(),
            "Usage of city:\n"
            "  -addr string\n    \tUDP listen address (default \"../data/map\")\n"
            "  -dev-token string\n    \ttoken clients must present\n"
            "  -max-players int\n    \toverride max_players\n"
            "  -stdin-parent\n    \tstop when standard input closes\n");
  f.describe("  city [flags]\nruns the city server.");
  // 59 characters are 15 for the title line, 15 and 22 for the two described lines, and 7 for the
  // start of the first flag. The newline after the description comes from usage, as the text has
  // none.
  EXPECT_EQ(f.usage().substr(0, 59), "Usage of city:\n  city [flags]\nruns the city server.\n  -addr");
}

TEST(Flags, ExitCodes) {
  auto run = [](std::vector<std::string> args) {
    Set s;
    std::vector<char*> argv{const_cast<char*>("city")};
    // argv points into the strings of args, which live until the lambda ends.
    for (auto& a : args) argv.push_back(a.data());
    s.flags.parseOrExit(static_cast<int>(argv.size()), argv.data());
    // Reached only if parseOrExit returns. 7 differs from the 0 of help and the 2 of a bad flag,
    // so the three endings can be told apart.
    std::exit(7);
  };
  // The pattern is matched against the child's standard error; an empty pattern accepts whatever
  // was printed.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of city:");
  EXPECT_EXIT(run({"-bogus"}), testing::ExitedWithCode(2), "flag provided but not defined: -bogus\nUsage of city:");
  EXPECT_EXIT(run({"-map", "x"}), testing::ExitedWithCode(7), "");
}

}  // namespace
