#include "wire/quant.h"

#include <cmath>
#include <numbers>

namespace wire {

namespace {

// v rounded (or already whole) and clamped to [lo, hi], then converted: never out of range.
std::int64_t clampWhole(double v, double lo, double hi) {
  if (std::isnan(v)) v = 0;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return static_cast<std::int64_t>(v);
}

double unitClamp(double v) { return std::isnan(v) ? 0 : v < 0 ? 0 : v > 1 ? 1 : v; }

std::uint16_t side(double v) { return static_cast<std::uint16_t>(std::ceil(15 * unitClamp(v))); }

}  // namespace

std::int32_t QuantPos(double v) {
  return static_cast<std::int32_t>(clampWhole(std::round(v * 64), INT32_MIN, INT32_MAX));
}

std::uint8_t QuantHeading(double h) {
  if (!std::isfinite(h)) return 0;
  const double t = h / (2 * std::numbers::pi);
  // t - floor(t) lies in [0, 1], so the rounded value is 0..256 whatever the size of h.
  const double r = std::round(256 * (t - std::floor(t)));
  return static_cast<std::uint8_t>(clampWhole(r, 0, 256) % 256);
}

std::uint8_t QuantShare(double v) { return static_cast<std::uint8_t>(std::ceil(255 * unitClamp(v))); }

std::uint16_t PackSides(double front, double rear, double left, double right) {
  return static_cast<std::uint16_t>(side(front) | side(rear) << 4 | side(left) << 8 | side(right) << 12);
}

std::uint16_t PackShot(double length, double angle) {
  const auto len = clampWhole(std::round(length * 16), 0, 1023);
  const auto ang = clampWhole(32 + std::round(std::isnan(angle) ? 0 : angle / 0.01), 0, 63);
  return static_cast<std::uint16_t>(len | ang << 10);
}

}  // namespace wire
