// The bot's own encodings: input bodies that the server's decoder reads back, the cycled
// and random input streams, the summary's JSON keys, and the event lines.
#include "bot/drive.h"

#include <gtest/gtest.h>

#include "bot/bot.h"
#include "pb/city.pb.h"

namespace {

// The two button bytes are complements, 0xE5 ^ 0x1A == 0xFF, so between them the inputs set each
// bit once and clear it once. A bit dropped or moved by the encoder shows up in one of the two.
TEST(EncodeInput, DecodesBack) {
  wire::InputMsg msg;
  // Four different bytes, so a swapped byte order can't pass unnoticed.
  msg.Newest = 0x01020304;
  msg.AckSnapshot = 77;
  wire::Input a;
  // The two ends of the stick range, with opposite signs: a lost sign or swapped fields would fail
  // below.
  a.Throttle = -127;
  a.Steer = 127;
  msg.Inputs.push_back(bot::withButtons(a, 0xE5));
  msg.Inputs.push_back(bot::withButtons({}, 0x1A));
  std::vector<std::uint8_t> body;
  bot::encodeInput(msg, body);
  // Nine bytes don't depend on the inputs and six cover the two of them. Checked before decoding,
  // so a layout change fails here first.
  ASSERT_EQ(body.size(), 9u + 6u);
  auto got = wire::DecodeInput(body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Newest, msg.Newest);
  EXPECT_EQ(got->AckSnapshot, 77u);
  ASSERT_EQ(got->Inputs.size(), 2u);
  const auto& first = got->Inputs[0];
  EXPECT_EQ(first.Throttle, -127);
  EXPECT_EQ(first.Steer, 127);
  EXPECT_TRUE(first.Brake && first.Attack && first.Lights);
  EXPECT_FALSE(first.Use || first.Hold || first.Cancel);
  EXPECT_EQ(first.Select, 3);
  EXPECT_EQ(bot::buttonsOf(got->Inputs[1]), 0x1A);
}

TEST(Drive, Scripts) {
  struct Case {
    const char* script;
    bool ok;
  };
  // Accepted and refused neighbours around each limit: 127 passes and 128 doesn't, buttons stop
  // below 256, and a duration of zero or nan is refused. A trailing comma counts as an empty, bad
  // step.
  const Case cases[] = {
      {"127:0:0:1", true},  {"127:0:0:1,-50:20:4:0.5", true},
      {"128:0:0:1", false}, {"0:0:256:1", false},
      {"0:0:0:0", false},   {"0:0:0", false},
      {"a:0:0:1", false},   {"", false},
      {"0:0:0:1,", false},  {"0:0:0:nan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(bot::Drive::parse(c.script, 1).has_value(), c.ok);
  }
  auto d = bot::Drive::parse("100:0:0:1,-100:30:1:0.5", 1);
  ASSERT_TRUE(d);
  struct At {
    double t;
    int throttle;
    bool brake;
  };
  // The two steps last 1 + 0.5 s, so the stream repeats every 1.5 s. A boundary belongs to the
  // step that begins there: 1.0 gives the second step and 1.5 the first again. 2.6 is 1.1 s into
  // the second round, hence -100 with the brake.
  for (auto [t, throttle, brake] : {At{0, 100, false}, At{0.99, 100, false}, At{1.0, -100, true}, At{1.49, -100, true},
                                    At{1.5, 100, false}, At{2.6, -100, true}}) {
    auto in = d->at(t);
    EXPECT_EQ(in.Throttle, throttle) << t;
    EXPECT_EQ(in.Brake, brake) << t;
  }
}

TEST(Drive, RandomIsSeeded) {
  auto a = bot::Drive::parse("random", 5), b = bot::Drive::parse("random", 5), c = bot::Drive::parse("random", 6);
  ASSERT_TRUE(a && b && c);
  // Two seeds may agree at some moments, so one difference in the 40 samples is enough. The same
  // seed must agree at all of them.
  bool differs = false;
  for (double t = 0; t < 10; t += 0.25) {
    auto x = a->at(t), y = b->at(t), z = c->at(t);
    EXPECT_EQ(x.Throttle, y.Throttle);
    EXPECT_EQ(x.Steer, y.Steer);
    differs |= x.Throttle != z.Throttle || x.Steer != z.Steer;
  }
  EXPECT_TRUE(differs);
}

TEST(Summary, JsonKeys) {
  bot::Summary s;
  s.welcomed = true;
  s.snapshots = 3;
  s.rttMs = 1.5;
  s.entity = 9;
  s.x = -2.5;
  s.cash = 100;
  s.health = 255;
  s.script = "failed";
  s.line = 4;
  s.why = "saw 2 car";
  // Compares the whole text, so key names, their order and the number format are all fixed: y was
  // never set and still prints as 0.0, as do the empty reason and the zero counts.
  EXPECT_EQ(base::json::encode(s),
            R"({"welcomed":true,"reason":"","snapshots":3,"entities":0,"reliable":0,"rtt_ms":1.5,"entity":9,)"
            R"("x":-2.5,"y":0.0,"cash":100,"health":255,"script":"failed","line":4,"why":"saw 2 car"})");
}

TEST(Describe, OneLinePerMessage) {
  kiv::city::CityReliable welcome, reject, notice, job, panel;
  welcome.mutable_welcome()->set_entity_id(42);
  welcome.mutable_welcome()->set_tick_rate(30);
  reject.mutable_reject()->set_reason("wrong map");
  // A notice travels inside a job message, yet it must print as a notice and not as a job.
  notice.mutable_job()->set_notice("Welcome to town");
  job.mutable_job()->set_active(true);
  job.mutable_job()->set_text("Deliver");
  panel.mutable_bank()->set_deposit(5);
  struct Case {
    // A reference, so the messages above have to outlive the table.
    const kiv::city::CityReliable& msg;
    std::string prefix;
  };
  const Case cases[] = {
      {welcome, "welcome entity=42 tick_rate=30 "},
      {reject, "reject reason=\"wrong map\""},
      {notice, "notice \"Welcome to town\""},
      {job, "job active: true text: \"Deliver\""},
      {panel, "bank "},
  };
  for (const auto& c : cases) {
    auto line = bot::describe(c.msg);
    // rfind from position 0 can only match at the start, which makes it a prefix test. What
    // follows the prefix is left open.
    EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

}  // namespace
