// Quantisers: simulation values to the few bits the wire carries.
//
// Every function is total: NaN counts as 0 and values beyond a field's range are clamped to
// it, so no input reaches an undefined float-to-integer conversion. round is to nearest with
// halves away from zero.
#pragma once

#include <cstdint>

namespace wire {

// round(v × 64): positions in 1/64 of a map unit.
std::int32_t QuantPos(double v);
// round(256 × frac(h / 2π)) modulo 256: headings in 1/256 of a turn.
std::uint8_t QuantHeading(double h);
// ceil(255 × clamp(v, 0, 1)): any share above 0 gives at least 1.
std::uint8_t QuantShare(double v);
// ceil(15 × clamp(v, 0, 1)) per side; front in bits 0-3, rear 4-7, left 8-11, right 12-15.
std::uint16_t PackSides(double front, double rear, double left, double right);
// Bits 0-9: the length in 1/16 map unit, up to 1023; bits 10-15: 32 + the angle in steps of
// 0.01 radian, within 0..63.
std::uint16_t PackShot(double length, double angle);

}  // namespace wire
