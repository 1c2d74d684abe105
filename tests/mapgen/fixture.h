// Scratch directories and the generated small city for tests of every package that reads
// map files. Everything lives under the build tree, one folder per package and test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "city.h"

namespace mapgen::fixture {

// A fresh, empty directory build/test-scratch/<pkg>/<name>.
inline std::string scratch(const std::string& pkg, const std::string& name) {
  std::filesystem::path p = std::filesystem::path(CITY_BINARY_DIR) / "test-scratch" / pkg / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// The default small city written once per test program under <pkg>/city.
inline const std::string& smallCity(const std::string& pkg) {
  static const std::string dir = [&] {
    std::string d = scratch(pkg, "city");
    auto r = Write(Generate({}), d, 1);
    if (!r) ADD_FAILURE() << r.error().text();
    return d;
  }();
  return dir;
}

// The large generated city (the city at scale) written once per test program under
// <pkg>/large-city.
inline const std::string& largeCity(const std::string& pkg) {
  static const std::string dir = [&] {
    std::string d = scratch(pkg, "large-city");
    Options o;
    o.Scale = true;
    auto r = Write(Generate(o), d, 1);
    if (!r) ADD_FAILURE() << r.error().text();
    return d;
  }();
  return dir;
}

}  // namespace mapgen::fixture
