// scripts/run, run from a copy beside stand-ins for scripts/build and build/city: what it
// builds, and the development token it keeps in state/ and hands the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scripts/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using scripts_test::slurp;

// A copy of scripts/run whose build and server only record what they get.
struct Root : scripts_test::Scratch {
  explicit Root(const std::string& name) : Scratch(name, "run") {
    scripts_test::writeScript(dir / "scripts" / "build", "echo \"$@\" >>\"$(dirname \"$0\")/../built\"\n");
    scripts_test::writeScript(dir / "build" / "city",
                              "{ echo \"token=$KIV_DEV_TOKEN\"; echo \"args=$*\"; } >../served\n");
  }

  int run(const std::string& env = "env -u KIV_DEV_TOKEN") const { return Scratch::run(env, "-max-players 3"); }
  std::string served() const { return slurp(dir / "served"); }
  fs::path tokenFile() const { return dir / "state" / "dev-token"; }
  unsigned mode() const {
    struct stat st {};
    return ::stat(tokenFile().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST(Run, BuildsOnlyWhatItRunsAndEveryTargetExists) {
  Root r("targets");
  ASSERT_EQ(r.run(), 0) << r.said();
  const std::string built = slurp(r.dir / "built");
  const std::string want = "--target city_server bot_program mapgen-bin bundled-map\n";
  EXPECT_EQ(built, want);
  // Each of them is a target of this build tree.
  const std::string help = (fs::path(CITY_BINARY_DIR) / "test-scratch" / "scripts" / "targets.txt").string();
  const std::string cmd = "cmake --build " + std::string(CITY_BINARY_DIR) + " --target help >" + help;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string targets = slurp(help);
  std::istringstream names(want.substr(std::string("--target ").size()));
  for (std::string t; names >> t;) EXPECT_NE(targets.find("\n" + t + ": "), std::string::npos) << t;
}

TEST(Run, KeepsTheMadeUpTokenAndKIV_DEV_TOKENOverridesIt) {
  Root r("token");
  ASSERT_EQ(r.run(), 0) << r.said();
  const std::string token = slurp(r.tokenFile());
  ASSERT_EQ(token.rfind("dev-", 0), 0u) << token;
  EXPECT_EQ(token.size(), 4u + 24u);
  EXPECT_EQ(r.mode(), 0600u);
  EXPECT_EQ(r.served(), "token=" + token + "\nargs=-ledger " + (r.dir / "state" / "ledger.jsonl").string() +
                            " -cert-out " + (r.dir / "state" / "cert.pem").string() + " -max-players 3\n");
  // The command it prints reads the token from its file, so it never shows the secret and
  // stays right after a restart.
  EXPECT_NE(r.said().find("-token \"$(cat " + r.tokenFile().string() + ")\""), std::string::npos) << r.said();
  EXPECT_EQ(r.said().find(token), std::string::npos) << r.said();

  // A restart keeps it, and puts back a mode loosened in between.
  fs::permissions(r.tokenFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  ASSERT_EQ(r.run(), 0) << r.said();
  EXPECT_EQ(slurp(r.tokenFile()), token);
  EXPECT_EQ(r.served().substr(0, 6 + token.size()), "token=" + token);
  EXPECT_EQ(r.mode(), 0600u);

  ASSERT_EQ(r.run("env KIV_DEV_TOKEN=from-env"), 0) << r.said();
  EXPECT_EQ(r.served().substr(0, 15), "token=from-env\n");
  EXPECT_NE(r.said().find("-token \"$KIV_DEV_TOKEN\""), std::string::npos) << r.said();
  EXPECT_EQ(slurp(r.tokenFile()), token);

  // An empty token file (a full disk, say) gets a fresh token.
  std::ofstream(r.tokenFile()).close();
  ASSERT_EQ(r.run(), 0) << r.said();
  EXPECT_EQ(slurp(r.tokenFile()).size(), token.size());
}

}  // namespace
