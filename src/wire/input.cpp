/*
 * Decodes the client's input body into an InputMsg. DecodeInput checks the whole length first, so
 * decodeOne can read its three bytes unchecked.
 */
#include "wire/input.h"

namespace wire {

namespace {

constexpr std::size_t inputHeader = 9;
constexpr std::size_t inputSize = 3;

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

Input decodeOne(const std::uint8_t* p) {
  const std::uint8_t buttons = p[2];
  return Input{
      .Throttle = static_cast<std::int8_t>(p[0]),
      .Steer = static_cast<std::int8_t>(p[1]),
      .Brake = (buttons & 0x01) != 0,
      .Use = (buttons & 0x02) != 0,
      .Attack = (buttons & 0x04) != 0,
      .Hold = (buttons & 0x08) != 0,
      .Cancel = (buttons & 0x10) != 0,
      .Select = static_cast<std::uint8_t>(buttons >> 5 & 0x03),
      .Lights = (buttons & 0x80) != 0,
  };
}

}  // namespace

base::Result<InputMsg> DecodeInput(std::span<const std::uint8_t> b) {
  if (b.size() < inputHeader) return base::fail(ErrShort);
  const std::size_t n = b[8];
  // Two inputs need 9 + 3 * 2 = 15 bytes. Bounding n here also matters because push_back silently
  // ignores inputs beyond MaxInputs.
  if (n > MaxInputs || b.size() < inputHeader + inputSize * n) return base::fail(ErrShort);
  InputMsg m;
  m.Newest = get32(b.data());
  m.AckSnapshot = get32(b.data() + 4);
  for (std::size_t i = 0; i < n; ++i) m.Inputs.push_back(decodeOne(b.data() + inputHeader + inputSize * i));
  return m;
}

}  // namespace wire
