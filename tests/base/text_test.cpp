// The formatter, the log line and the error chain: everything that turns values into text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // 2.25 is exact in binary, and the tie goes to the even digit, 2.2; the double nearest 2.35 lies
  // slightly above it and gives 2.4. In %05d the sign counts towards the width, so -42 becomes
  // -0042. %.3s counts characters, not bytes: three two-byte letters keep 6 of the 8 bytes.
  const Case cases[] = {
      {base::format("%d people", 3), "3 people"},
      {base::format("$%d", -25), "$-25"},
      {base::format("%s and %s", "a", std::string("b")), "a and b"},
      {base::format("%q", "hi \"you\"\n"), R"("hi \"you\"\n")"},
      {base::format("%v %v %v %v", 1, 2.5, true, "x"), "1 2.5 true x"},
      {base::format("%.1f km", 2.25), "2.2 km"},
      {base::format("%.1f km", 2.35), "2.4 km"},
      {base::format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {base::format("%x %X", 255, 255u), "ff FF"},
      {base::format("100%%"), "100%"},
      {base::format("%.3s", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2"), "\xd0\x9f\xd1\x80\xd0\xb8"},
      {base::format("%c", 0x416), "\xd0\x96"},
      {base::format("%v", 1e6), "1e+06"},
      {base::format("%v", 123456.0), "123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MarkersNeverCrash) {
  struct Case {
    std::string got, want;
  };
  // A mismatch between verb and argument is reported inside the text, with the type and value,
  // rather than by failing. The last row compares only the size, as a width of 999999999 must not
  // produce more than 4096 bytes.
  const Case cases[] = {
      {base::format("%d", "a"), "%!d(string=a)"},
      {base::format("%s", 5), "%!s(int=5)"},
      {base::format("%f", 5), "%!f(int=5)"},
      {base::format("%s"), "%!s(MISSING)"},
      {base::format("a %d %s", 1), "a 1 %!s(MISSING)"},
      {base::format("a", "b"), "a%!(EXTRA string=b)"},
      {base::format("%d", 1, 2, "x"), "1%!(EXTRA int=2, string=x)"},
      {base::format("50%"), "50%!(NOVERB)"},
      {base::format("%z", 1), "%!z(int=1)"},
      {base::format("%999999999d", 1).size() <= 4096 ? "ok" : "huge", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Floats) {
  struct Case {
    double v;
    const char* want;
  };
  // The expected texts use the shortest digits that read back as the same double, hence 0.1 but
  // all 17 digits of 33.333333333333336. 0.0001 is still written plainly, while 1.5e-5 switches to
  // an exponent.
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {0.1, "0.1"},
                        {1.5e-5, "1.5e-05"},
                        {0.0001, "0.0001"},
                        {123456789, "1.23456789e+08"},
                        {-2.5, "-2.5"},
                        {1e21, "1e+21"},
                        {33.333333333333336, "33.333333333333336"}};
  for (const auto& c : cases) EXPECT_EQ(base::formatFloat(c.v), c.want) << c.v;
}

TEST(Log, LineFormatAndQuoting) {
  // A fixed time point makes the whole line comparable. It is printed in UTC with milliseconds,
  // the 123 left over from the count.
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798711557123LL));
  EXPECT_EQ(base::formatLine(t, base::Level::Info, "city server started",
                             {{"map", "kiv"}, {"size", "64x64"}, {"tick_rate", 30}}),
            "time=2026-12-31T10:05:57.123Z level=INFO msg=\"city server started\" map=kiv size=64x64 tick_rate=30");
  struct Case {
    const char* value;
    const char* want;
  };
  // A value is quoted when it is empty or holds a space, an equals sign, a quote, a line break or
  // a broken byte; valid non-ASCII text stays bare. The wanted strings are raw, so \n and \xff
  // there are a backslash and letters.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nlevel=ERROR msg=forged", R"("line\nlevel=ERROR msg=forged")"},
      {"\xff", R"("\xff")"},
      {"Привет", "Привет"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::appendLogValue(out, c.value);
    EXPECT_EQ(out, c.want);
    // A line break left in a value would let its text pass for a separate log line.
    EXPECT_EQ(out.find('\n'), std::string::npos);
  }
}

TEST(Log, ValuesAndLevels) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(sink);
  log.warn("tick", {{"took", std::chrono::microseconds(1500)}, {"share", 0.25}, {"ok", true}});
  log.error("money", {{"err", base::Error("ledger: not enough money")}});
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Searches within the line because the time at its start differs from run to run. The 1500
  // microseconds appear as 1.5ms.
  EXPECT_NE(lines[0].find("level=WARN msg=tick took=1.5ms share=0.25 ok=true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=money err=\"ledger: not enough money\""), std::string::npos) << lines[1];
}

TEST(Log, ThreadsWriteWholeLines) {
  // The one sink shared by all the threads; 8 threads of 200 lines make the 1600 expected below.
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.info("x", {{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1600u);
  // A line that another thread had split or joined would leave a piece that does not begin with
  // time=, or a wrong count.
  for (const auto& l : lines) EXPECT_EQ(l.rfind("time=", 0), 0u);
}

TEST(Log, Durations) {
  // The argument is in nanoseconds. The unit grows with the value and trailing zeros go:
  // 1500000000 gives 1.5s, and 150 seconds split into 2m30s.
  EXPECT_EQ(base::formatDuration(0), "0s");
  EXPECT_EQ(base::formatDuration(999), "999ns");
  EXPECT_EQ(base::formatDuration(33333333), "33.333333ms");
  EXPECT_EQ(base::formatDuration(1500000000), "1.5s");
  EXPECT_EQ(base::formatDuration(150000000000LL), "2m30s");
}

TEST(Error, WrapAndIdentity) {
  static const base::Error ErrSentinel("ledger: not enough money");
  // Each wrap puts its words in front, so the outermost step reads first and the root cause last.
  base::Error inner = base::wrap("apply", ErrSentinel);
  base::Error outer = base::wrap("buy flat", inner);
  EXPECT_EQ(outer.text(), "buy flat: apply: ledger: not enough money");
  EXPECT_TRUE(base::is(outer, ErrSentinel));
  // Intermediate links of the chain match too, not just the innermost error.
  EXPECT_TRUE(base::is(outer, inner));
  EXPECT_FALSE(base::is(outer, base::Error("ledger: not enough money")));  // same text, other identity
  // The relation runs one way: a wrapper contains its cause, but the cause does not contain the
  // wrapper.
  EXPECT_FALSE(base::is(ErrSentinel, outer));
  // Unlike wrap, withDetail adds its words after the text. The result still matches the sentinel,
  // even through a further wrap.
  base::Error detailed = base::withDetail(ErrSentinel, "postings sum to 5");
  EXPECT_EQ(detailed.text(), "ledger: not enough money: postings sum to 5");
  EXPECT_TRUE(base::is(base::wrap("apply", detailed), ErrSentinel));
  // The error number is turned into the system's own message, here the one for ENOENT.
  EXPECT_EQ(base::sysError("open x", ENOENT).text(), "open x: no such file or directory");
}

}  // namespace
