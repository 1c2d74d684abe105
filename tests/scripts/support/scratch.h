// A scratch copy of one of the repository's scripts, beside stand-ins for what it calls.
// Header only: it takes the source and build directories from the test's own definitions.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"

namespace scripts_test {

inline std::string slurp(const std::filesystem::path& p) { return base::readFile(p.string()).value_or(""); }

// Writes an executable bash script.
inline void writeScript(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/usr/bin/env bash\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// build/test-scratch/scripts/<name>/ holding scripts/<script> copied from the repository.
struct Scratch {
  std::filesystem::path dir;

  Scratch(const std::string& name, const std::string& script)
      : dir(std::filesystem::path(CITY_BINARY_DIR) / "test-scratch" / "scripts" / name), script_(script) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "scripts");
    std::filesystem::copy_file(std::filesystem::path(CITY_SOURCE_DIR) / "scripts" / script, dir / "scripts" / script);
  }

  // Runs the script with the arguments (shell words) after the environment prefix; stderr goes
  // to said(). Its exit status.
  int run(const std::string& env, const std::string& args) const {
    const std::string cmd = env + " bash " + (dir / "scripts" / script_).string() + " " + args + " >/dev/null 2>" +
                            (dir / "said").string();
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string said() const { return slurp(dir / "said"); }

 private:
  std::string script_;
};

}  // namespace scripts_test
