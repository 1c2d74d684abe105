// Data files written for one test program: each goes to a folder of this process's own under
// the temporary directory, so test programs running side by side never share a file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"

namespace citytest {

inline std::string writeTemp(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("city-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / name).string();
  EXPECT_TRUE(base::writeFile(path, text));
  return path;
}

}  // namespace citytest
