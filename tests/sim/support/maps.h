// Hand-made maps and scratch files for the physics tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mapdata/map.h"

namespace simtest {

// A map of w × h blocks whose every fine cell is Ground.
mapdata::Map openMap(std::int64_t w, std::int64_t h, std::int64_t sub = 4);

// Sets the fine cells [sx0, sx1) × [sy0, sy1) to code, on the surface or the upper grid.
void fill(mapdata::Map& m, std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1, std::uint8_t code);
void fillUpper(mapdata::Map& m, std::int64_t sx0, std::int64_t sy0, std::int64_t sx1, std::int64_t sy1,
               std::uint8_t code);

// Writes text to name inside a scratch directory of this test process and returns its path.
std::string writeTemp(std::string_view name, std::string_view text);

// The scratch directory itself (created on first use).
std::string tempDir();

// writeTemp(name, text), or a path that does not exist when text is nullptr.
std::string fileOrMissing(std::string_view name, const char* text);

// Whether an error's text is want, or starts with it when prefix is set (for texts that end
// in a path or a parser's own message).
testing::AssertionResult errorIs(const base::Error& err, std::string_view want, bool prefix);

}  // namespace simtest
