// Input bodies: lengths, counts and the button bits.
#include "wire/input.h"

#include <gtest/gtest.h>

namespace {

using Buf = std::vector<std::uint8_t>;

// The count n and the number of bytes after the 9-byte header are set separately, so a case can
// make them disagree.
Buf body(std::uint32_t newest, std::uint32_t ack, std::uint8_t n, std::size_t inputBytes) {
  Buf b = {static_cast<std::uint8_t>(newest),
           static_cast<std::uint8_t>(newest >> 8),
           static_cast<std::uint8_t>(newest >> 16),
           static_cast<std::uint8_t>(newest >> 24),
           static_cast<std::uint8_t>(ack),
           static_cast<std::uint8_t>(ack >> 8),
           static_cast<std::uint8_t>(ack >> 16),
           static_cast<std::uint8_t>(ack >> 24),
           n};
  for (std::size_t i = 0; i < inputBytes; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}

TEST(DecodeInput, Lengths) {
  struct Case {
    const char* name;
    Buf b;
    bool ok;
    std::size_t inputs;
  };
  // An input takes 3 bytes, so n = 2 needs 9 + 2 * 3 = 15. The bodies for 17 and 255 carry all the
  // bytes they announce (51 and 765), which leaves the limit of 16 inputs as the only ground for
  // refusal.
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"8 bytes", Buf(8, 0), false, 0},
      {"9 bytes, n = 0", body(1, 2, 0, 0), true, 0},
      {"n = 17, long enough", body(1, 2, 17, 51), false, 0},
      {"n = 2, 14 bytes", body(1, 2, 2, 5), false, 0},
      {"n = 2, 15 bytes", body(1, 2, 2, 6), true, 2},
      {"n = 2, 20 bytes: the rest ignored", body(1, 2, 2, 11), true, 2},
      {"n = 16", body(1, 2, 16, 48), true, 16},
      {"n = 255", body(1, 2, 255, 765), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = wire::DecodeInput(c.b);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) {
      // Too many inputs is reported with the same error as too few bytes.
      EXPECT_TRUE(base::is(m.error(), wire::ErrShort));
      EXPECT_EQ(m.error().text(), "wire: message too short");
      continue;
    }
    EXPECT_EQ(m->Inputs.size(), c.inputs);
    EXPECT_EQ(m->Newest, 1u);
    EXPECT_EQ(m->AckSnapshot, 2u);
  }
}

TEST(DecodeInput, Fields) {
  Buf b = body(0xfffffffe, 0x01020304, 2, 0);
  // Two inputs of throttle, steer and buttons, the first two being signed: 0x81 is -127 and 0xff
  // is -1. 0xE5 is 11100101 in binary: bits 0, 2 and 5 are the three buttons expected down, and
  // the top two bits hold Select = 3.
  b.insert(b.end(), {0x81, 0x7f, 0xE5, 0x00, 0xff, 0x1a});
  auto m = wire::DecodeInput(b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Newest, 0xfffffffeu);
  EXPECT_EQ(m->AckSnapshot, 0x01020304u);
  const wire::Input& a = m->Inputs[0];
  EXPECT_EQ(a.Throttle, -127);
  EXPECT_EQ(a.Steer, 127);
  EXPECT_TRUE(a.Brake && a.Attack && a.Lights);
  EXPECT_FALSE(a.Use || a.Hold || a.Cancel);
  EXPECT_EQ(a.Select, 3);
  const wire::Input& z = m->Inputs[1];
  EXPECT_EQ(z.Throttle, 0);
  EXPECT_EQ(z.Steer, -1);
  EXPECT_TRUE(z.Use && z.Hold && z.Cancel);  // 0x1a: bits 1, 3, 4
  EXPECT_FALSE(z.Brake || z.Attack || z.Lights);
  EXPECT_EQ(z.Select, 0);
}

}  // namespace
