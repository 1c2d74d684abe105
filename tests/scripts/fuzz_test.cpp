// scripts/fuzz, run from a copy whose cmake and fuzz targets are stand-ins: how long each target
// runs, which arguments it refuses, and where a failure is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scripts/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using scripts_test::slurp;
using scripts_test::writeScript;

// Two targets that record their arguments; b_fuzz fails when build-fuzz/fail exists.
struct Root : scripts_test::Scratch {
  explicit Root(const std::string& name) : Scratch(name, "fuzz") {
    writeScript(dir / "scripts" / "deps", "");
    writeScript(dir / "bin" / "cmake", "");
    const std::string record = "echo \"$*\" >\"$(dirname \"$0\")/../$(basename \"$0\").args\"\n";
    writeScript(dir / "build-fuzz" / "fuzz" / "a_fuzz", record);
    writeScript(dir / "build-fuzz" / "fuzz" / "b_fuzz",
                record + "[ -e \"$(dirname \"$0\")/../fail\" ] && { echo 'deadly signal' >&2; exit 77; }\nexit 0\n");
  }
  int run(const std::string& args) const { return Scratch::run("PATH=" + (dir / "bin").string() + ":$PATH", args); }
  std::string args(const std::string& target) const { return slurp(dir / "build-fuzz" / (target + ".args")); }
};

TEST(Fuzz, RunsEachTargetForItsTimeAndRefusesWhatIsNoTime) {
  struct Case {
    std::string args;
    int status;
    std::string maxTime;  // empty: no target runs
  };
  const Case cases[] = {
      {"", 0, "-max_total_time=20 "},     {"15", 0, "-max_total_time=15 "}, {"long", 0, "-max_total_time=60 "},
      {"007", 0, "-max_total_time=7 "},   {"0", 2, ""},                     {"00", 2, ""},
      {"-5", 2, ""},                      {"1m", 2, ""},                    {"long 5", 2, ""},
  };
  for (const Case& c : cases) {
    Root r("times");
    EXPECT_EQ(r.run(c.args), c.status) << "'" << c.args << "': " << r.said();
    for (const std::string t : {"a_fuzz", "b_fuzz"}) {
      if (c.maxTime.empty()) {
        EXPECT_EQ(r.args(t), "") << c.args;
        continue;
      }
      const std::string got = r.args(t);
      EXPECT_EQ(got.rfind(c.maxTime, 0), 0u) << "'" << c.args << "' " << t << ": " << got;
      EXPECT_NE(got.find("-artifact_prefix=" + (r.dir / "build-fuzz" / "artifacts" / t).string() + "- "),
                std::string::npos)
          << got;
      EXPECT_NE(got.find((r.dir / "build-fuzz" / "corpus" / t).string()), std::string::npos) << got;
    }
  }
}

TEST(Fuzz, AFailingTargetStopsTheRunWithItsLog) {
  Root r("failure");
  std::filesystem::create_directories(r.dir / "build-fuzz");
  std::ofstream(r.dir / "build-fuzz" / "fail").close();
  EXPECT_EQ(r.run("1"), 1);
  EXPECT_NE(r.said().find("deadly signal"), std::string::npos) << r.said();
  EXPECT_NE(r.said().find("fuzz: b_fuzz found a failure"), std::string::npos) << r.said();
}

}  // namespace
