#include "cmdline/progress_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testutil/fake_clock_env.h"
#include "testutil/string_console.h"
#include "testutil/terminal_env.h"

namespace cmdline {
namespace {

// Standard error and the clock as each test sets them: the clock starts a
// second after 1970 began and moves on in milliseconds.
constexpr int64_t kStart = 1'000'000'000;
constexpr int64_t kMillis = 1'000'000;

TEST(ProgressLineTest, DrawsAtMostFourTimesASecondAndClears) {
  testutil::FakeUnixClockEnv clock(kStart);
  testutil::TerminalEnv env(true, &clock);
  ProgressLine line(&env);
  line.Start("a.csv");
  clock.now += 200 * kMillis;
  line.Update(10);
  EXPECT_EQ(env.written, "");  // too soon after the start
  clock.now += 300 * kMillis;
  line.Update(1000);
  EXPECT_EQ(env.written, "\ra.csv: 1000 rows, 2000 rows/s");
  clock.now += 100 * kMillis;
  line.Update(1200);
  EXPECT_EQ(env.written, "\ra.csv: 1000 rows, 2000 rows/s");
  clock.now += 500 * kMillis;
  env.written.clear();
  line.Update(1100, 0.5);
  EXPECT_EQ(env.written, "\ra.csv: 1100 rows, 1000 rows/s, 50% read");
  clock.now += 1000 * kMillis;
  env.written.clear();
  line.Update(1, 0.5);
  // Blanks cover the end of the longer line before.
  EXPECT_EQ(env.written, "\ra.csv: 1 rows, 0 rows/s, 50% read" + std::string(6, ' '));
  env.written.clear();
  line.Clear();
  EXPECT_EQ(env.written, "\r" + std::string(33, ' ') + "\r");
  env.written.clear();
  line.Clear();
  EXPECT_EQ(env.written, "");
}

// A terminal made narrower: each line drawn, its blanks and the clearing
// take one column less than the width at that moment, so none wraps.
TEST(ProgressLineTest, EachDrawFitsTheTerminalAsItIsThen) {
  testutil::FakeUnixClockEnv clock(kStart);
  testutil::TerminalEnv env(true, &clock);
  env.columns = 120;
  ProgressLine line(&env);
  line.Start("visits.csv");
  clock.now += 500 * kMillis;
  line.Update(1000, 0.25);
  EXPECT_EQ(env.written, "\rvisits.csv: 1000 rows, 2000 rows/s, 25% read");
  env.columns = 40;
  clock.now += 500 * kMillis;
  env.written.clear();
  line.Update(2000, 0.5);
  EXPECT_EQ(env.written, "\r...sv: 2000 rows, 2000 rows/s, 50% read");
  env.columns = 20;
  env.written.clear();
  line.Clear();
  EXPECT_EQ(env.written, "\r" + std::string(19, ' ') + "\r");
}

TEST(ProgressLineTest, NothingWithoutATerminal) {
  testutil::FakeUnixClockEnv clock(kStart);
  testutil::TerminalEnv env(false, &clock);
  {
    ProgressLine line(&env);
    line.Start("a.csv");
    for (int i = 0; i < 10; ++i) {
      clock.now += 1000 * kMillis;
      line.Update(static_cast<uint64_t>(i));
    }
  }
  EXPECT_EQ(env.written, "");
}

// Text printed while the line is shown goes above it: the line is erased,
// the text written, and the line drawn again below it once the text ends a
// line. Once cleared for good, it stays away.
TEST(ProgressLineTest, OtherTextGoesAboveTheLine) {
  testutil::FakeUnixClockEnv clock(kStart);
  testutil::TerminalEnv env(true, &clock);
  testutil::StringConsole out;
  ProgressLine line(&env);
  ProgressConsole console(&out, &line);
  line.Start("a.csv");
  clock.now += 1000 * kMillis;
  line.Update(7);
  const std::string shown = "\ra.csv: 7 rows, 7 rows/s";
  const std::string erased = "\r" + std::string(23, ' ') + "\r";
  console.PrintLine("201 :  one");
  EXPECT_EQ(env.written, shown + erased + shown);
  env.written.clear();
  console.Write("no line end");
  EXPECT_EQ(env.written, erased);
  env.written.clear();
  // Figures given too soon to be drawn still show when the line comes back.
  line.Update(9);
  console.Write(" yet\n");
  EXPECT_EQ(env.written, "\ra.csv: 9 rows, 9 rows/s");
  env.written.clear();
  line.Clear();
  console.PrintLine("Number of failed files: 0");
  EXPECT_EQ(env.written, erased);
  EXPECT_EQ(out.text, "201 :  one\nno line end yet\nNumber of failed files: 0\n");
}

TEST(ProgressLineTest, AFailedWriteStopsTheLine) {
  testutil::FakeUnixClockEnv clock(kStart);
  testutil::TerminalEnv env(true, &clock);
  {
    ProgressLine line(&env);
    line.Start("a.csv");
    clock.now += 1000 * kMillis;
    env.fail_writes = true;
    line.Update(1);
    env.fail_writes = false;
    clock.now += 1000 * kMillis;
    line.Update(2);
  }
  EXPECT_EQ(env.written, "");
}

TEST(ProgressLineTest, TextFitsTheLine) {
  const std::string long_name = std::string(100, 'x') + ".csv";
  struct Case {
    std::string name;
    uint64_t rows;
    double seconds;
    double share;
    std::string text;
    size_t max_columns = ProgressLine::kMaxColumns;
  };
  const Case kCases[] = {
      {"a.csv", 0, 0, -1, "a.csv: 0 rows, 0 rows/s"},
      {"a.csv", 3, 2, 1.5, "a.csv: 3 rows, 2 rows/s, 100% read"},
      {long_name, 5, 1, -1, "..." + std::string(54, 'x') + ".csv: 5 rows, 5 rows/s"},
      {"\xc3\xa9" + long_name, 5, 1, -1, "..." + std::string(54, 'x') + ".csv: 5 rows, 5 rows/s"},
      // The cut falls just before a two-byte character, which stays whole.
      {std::string(4, 'y') + "\xc3\xa9" + std::string(53, 'x') + ".csv", 5, 1, -1,
       "...\xc3\xa9" + std::string(53, 'x') + ".csv: 5 rows, 5 rows/s"},
      // Too narrow for the name: the figures alone, cut at the width.
      {"a.csv", 3, 2, 1.5, "3 rows, 2 ", 10},
  };
  for (const Case& c : kCases) {
    const std::string got = ProgressLine::Text(c.name, c.rows, c.seconds, c.share, c.max_columns);
    EXPECT_EQ(got, c.text) << c.name;
  }
}

}  // namespace
}  // namespace cmdline
