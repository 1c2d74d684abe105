// The client's input message: the newest inputs, newest first, with the snapshot it last got.
//
// Body (little-endian): u32 Newest (sequence of the first input listed), u32 AckSnapshot, u8 n
// (0..16), then n inputs of i8 Throttle, i8 Steer, u8 buttons. Input i has sequence Newest - i;
// bytes after the last input are ignored. Decoding allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "wire/errors.h"

namespace wire {

inline constexpr std::size_t MaxInputs = 16;

struct Input {
  std::int8_t Throttle = 0;  // -127..127, forward/backward
  std::int8_t Steer = 0;     // -127..127
  bool Brake = false;
  bool Use = false;
  bool Attack = false;
  bool Hold = false;
  bool Cancel = false;
  std::uint8_t Select = 0;  // 0 keeps the weapon, 1 fists, 2 and 3 weapon slots 1 and 2
  bool Lights = false;
};

// Up to MaxInputs inputs held in place.
class InputList {
 public:
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Input& operator[](std::size_t i) const { return items_[i]; }
  const Input* begin() const { return items_.data(); }
  const Input* end() const { return items_.data() + n_; }
  void push_back(const Input& in) {
    if (n_ < MaxInputs) items_[n_++] = in;
  }

 private:
  std::array<Input, MaxInputs> items_{};
  std::size_t n_ = 0;
};

struct InputMsg {
  std::uint32_t Newest = 0;
  std::uint32_t AckSnapshot = 0;
  InputList Inputs;
};

// ErrShort when b is shorter than 9 bytes, n is above 16, or b is shorter than 9 + 3n.
base::Result<InputMsg> DecodeInput(std::span<const std::uint8_t> b);

}  // namespace wire
