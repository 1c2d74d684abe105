// The message set's wire form: golden bytes of the envelope and the standard decoder's rules.
#include <gtest/gtest.h>

#include <string>

#include "pb/city.pb.h"
#include "pb/quiet.h"

namespace {

using kiv::city::CityReliable;

std::string hex(const std::string& b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string encode(const CityReliable& m) {
  std::string b;
  EXPECT_TRUE(m.SerializeToString(&b));
  return b;
}

TEST(Schema, GoldenBytes) {
  CityReliable ride;
  ride.mutable_ride();
  CityReliable notice;
  notice.mutable_job()->set_notice("hi");
  CityReliable market;
  market.mutable_market()->set_bid_lot(-1);
  CityReliable firstLot;
  firstLot.mutable_market()->set_bid_lot(0);
  CityReliable hearing;
  hearing.mutable_voice()->set_hear_sent(true);
  struct Case {
    const char* name;
    const CityReliable& msg;
    const char* want;
  };
  const Case cases[] = {
      {"an empty ride is still case 9", ride, "4a 00"},
      {"a notice", notice, "22 04 42 02 68 69"},
      {"no bid: -1 as ten bytes", market, "82 01 0b 18 ff ff ff ff ff ff ff ff ff 01"},
      {"a bid on the first lot: 0 is omitted", firstLot, "82 01 00"},
      {"an empty hearing list", hearing, "9a 01 02 20 01"},
      {"no case at all", CityReliable(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.msg)), c.want) << c.name;

  CityReliable back;
  ASSERT_TRUE(back.ParseFromString(encode(market)));
  ASSERT_EQ(back.msg_case(), CityReliable::kMarket);
  EXPECT_EQ(back.market().bid_lot(), -1);
}

TEST(Schema, UnknownFieldsAreSkipped) {
  CityReliable hello;
  hello.mutable_hello()->set_token("t");
  hello.mutable_hello()->set_protocol(3);
  hello.mutable_hello()->set_name("ann");
  std::string inner;
  ASSERT_TRUE(hello.hello().SerializeToString(&inner));
  // Field 99 as a varint (tag 99 << 3 = 0x318: bytes 98 06) and as a string (9a 06).
  const std::string extra = inner + std::string("\x98\x06\x05\x9a\x06\x02xy", 8);
  std::string withUnknown = std::string("\x0a", 1) + static_cast<char>(extra.size()) + extra;
  // An unknown envelope case (30, empty message) as well.
  withUnknown += std::string("\xf2\x01\x00", 3);

  CityReliable got;
  ASSERT_TRUE(got.ParseFromString(withUnknown));
  ASSERT_EQ(got.msg_case(), CityReliable::kHello);
  EXPECT_EQ(got.hello().token(), "t");
  EXPECT_EQ(got.hello().protocol(), 3u);
  EXPECT_EQ(got.hello().name(), "ann");
  got.DiscardUnknownFields();
  EXPECT_EQ(encode(got), encode(hello));
}

TEST(Schema, TextMustBeUtf8) {
  kiv::city::QuietProtobufLog();
  testing::internal::CaptureStderr();
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"hello", true}, {"\xd0\x9f\xd1\x80\xd0\xb8", true}, {"\xff", false}, {"a\xc3", false}, {"\xed\xa0\x80", false}};
  for (const auto& c : cases) {
    // say: case 5, CitySay text: field 1.
    const std::string inner = std::string("\x0a", 1) + static_cast<char>(c.text.size()) + c.text;
    const std::string env = std::string("\x2a", 1) + static_cast<char>(inner.size()) + inner;
    CityReliable got;
    EXPECT_EQ(got.ParseFromString(env), c.ok) << hex(c.text);
    if (c.ok) {
      EXPECT_EQ(got.say().text(), c.text);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing outside our own log
}

// A failed decode is not an empty message: the decoder clears what the message held, then
// leaves whatever it filled in before the fault, even a whole hello or bytes that were never
// sent. A reader must drop the payload and never look at the message.
TEST(Schema, MalformedEnvelopesFailAndLeaveWhatWasRead) {
  CityReliable hello;
  hello.mutable_hello()->set_token("t");
  hello.mutable_hello()->set_name("ann");
  const std::string whole = encode(hello);
  struct Case {
    const char* name;
    std::string bytes;
    CityReliable::MsgCase left;
    const char* leftText;  // the message afterwards, as ShortDebugString shows it
  };
  const Case cases[] = {
      {"tag without length", std::string("\x22", 1), CityReliable::kJob, "job { }"},
      {"length past the end", std::string("\x22\x05\x42", 3), CityReliable::kJob, "job { }"},
      {"inner length past the end: five bytes never sent", std::string("\x22\x02\x42\x05", 4), CityReliable::kJob,
       R"(job { notice: "\000\000\000\000\000" })"},
      {"field 0", std::string("\x07", 1), CityReliable::MSG_NOT_SET, ""},
      {"unmatched group start, kept as unknown", std::string("\x0b", 1), CityReliable::MSG_NOT_SET, "1 { }"},
      {"a whole hello, then field 0", whole + std::string("\x07", 1), CityReliable::kHello,
       R"(hello { token: "t" name: "ann" })"},
      {"a whole hello, then a cut job", whole + std::string("\x22\x05", 2), CityReliable::kJob, "job { }"},
  };
  for (const auto& c : cases) {
    CityReliable got;
    got.mutable_say()->set_text("earlier");
    EXPECT_FALSE(got.ParseFromString(c.bytes)) << c.name << ": " << hex(c.bytes);
    EXPECT_EQ(got.msg_case(), c.left) << c.name;
    EXPECT_EQ(got.ShortDebugString(), c.leftText) << c.name;
  }
}

}  // namespace
