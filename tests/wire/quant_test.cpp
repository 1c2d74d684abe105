// Quantisers: the rounding rules, and total behaviour on NaN and out-of-range values.
#include "wire/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double pi = std::numbers::pi;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Quant, Pos) {
  struct Case {
    double v;
    std::int32_t want;
  };
  // Positions count in 1/64 units. -1.5 must give -2, which floor(x + 0.5) would turn into -1. The
  // last value scales to 2147483647.36, just inside the range before clamping takes over.
  const Case cases[] = {{0, 0},
                        {1.5 / 64, 2},
                        {-1.5 / 64, -2},
                        {1, 64},
                        {-0.4 / 64, 0},
                        {nan, 0},
                        {inf, INT32_MAX},
                        {-inf, INT32_MIN},
                        {1e12, INT32_MAX},
                        {-1e12, INT32_MIN},
                        {33554431.99, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(wire::QuantPos(c.v), c.want) << c.v;
}

TEST(Quant, Heading) {
  struct Case {
    double h;
    std::uint8_t want;
  };
  // A turn has 256 steps. 2 * pi - 0.001 is about step 255.96, which rounds to 256 and must wrap
  // to 0; 9 * pi is a half turn, 128.
  const Case cases[] = {{0, 0},      {pi / 2, 64}, {-pi / 2, 192},   {pi, 128},  {2 * pi - 0.001, 0},
                        {2 * pi, 0}, {-1e-300, 0}, {9 * pi, 128},    {1e300, 0}, {nan, 0},
                        {inf, 0},    {-inf, 0},    {2 * pi / 512, 1}};
  for (const auto& c : cases) EXPECT_EQ(wire::QuantHeading(c.h), c.want) << c.h;
}

TEST(Quant, Share) {
  struct Case {
    double v;
    std::uint8_t want;
  };
  // 0.001 * 255 is only 0.255 yet must give 1, so that a small remaining share is not shown as
  // none.
  const Case cases[] = {{0.001, 1}, {-3, 0}, {2, 255}, {0, 0}, {1, 255}, {0.5, 128}, {nan, 0}, {inf, 255}, {-inf, 0}};
  for (const auto& c : cases) EXPECT_EQ(wire::QuantShare(c.v), c.want) << c.v;
}

TEST(Quant, Sides) {
  // Four bits a side, the first argument lowest: 0, 8, 15 and 1 read from the right as 0x1F80.
  EXPECT_EQ(wire::PackSides(0, 0.5, 1, 0.01), 0x1F80);
  EXPECT_EQ(wire::PackSides(1, 1, 1, 1), 0xFFFF);
  EXPECT_EQ(wire::PackSides(nan, -1, 7, inf), 0xFF00);
}

TEST(Quant, Shot) {
  struct Case {
    double length, angle;
    std::uint16_t want;
  };
  // The low 10 bits hold the length in sixteenths, capped at 1023; the upper 6 hold the angle,
  // with 32 for straight ahead or NaN.
  const Case cases[] = {
      {100, 1, 1023 | 63 << 10}, {0, -0.125, 19 << 10}, {0, 0, 32 << 10}, {1, 0.01, 16 | 33 << 10}, {-5, -1, 0},
      {nan, nan, 32 << 10},      {inf, -inf, 1023},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::PackShot(c.length, c.angle), c.want) << c.length << " " << c.angle;
}

}  // namespace
