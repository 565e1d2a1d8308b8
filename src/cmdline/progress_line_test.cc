#include "cmdline/progress_line.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/env_wrapper.h"

namespace cmdline {
namespace {

// Standard error and the clock as a test sets them.
class TerminalEnv : public platform::EnvWrapper {
 public:
  explicit TerminalEnv(bool terminal) : EnvWrapper(platform::Env::Default()), terminal(terminal) {}
  bool StderrIsTerminal() override { return terminal; }
  base::Error WriteStandardError(std::string_view text) override {
    if (fail_writes) return base::Error("write stderr: Input/output error", base::ErrorKind::kIO);
    written.append(text);
    return base::Error();
  }
  int64_t NowUnixNanos() override { return now_ms * 1'000'000; }

  bool terminal;
  bool fail_writes = false;
  int64_t now_ms = 1'000;
  std::string written;
};

TEST(ProgressLineTest, DrawsAtMostFourTimesASecondAndClears) {
  TerminalEnv env(true);
  ProgressLine line(&env);
  line.Start("a.csv");
  env.now_ms += 200;
  line.Update(10);
  EXPECT_EQ(env.written, "");  // too soon after the start
  env.now_ms += 300;
  line.Update(1000);
  EXPECT_EQ(env.written, "\ra.csv: 1000 rows, 2000 rows/s");
  env.now_ms += 100;
  line.Update(1200);
  EXPECT_EQ(env.written, "\ra.csv: 1000 rows, 2000 rows/s");
  env.now_ms += 500;
  env.written.clear();
  line.Update(1100, 0.5);
  EXPECT_EQ(env.written, "\ra.csv: 1100 rows, 1000 rows/s, 50% read");
  env.now_ms += 1000;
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

TEST(ProgressLineTest, NothingWithoutATerminal) {
  TerminalEnv env(false);
  {
    ProgressLine line(&env);
    line.Start("a.csv");
    for (int i = 0; i < 10; ++i) {
      env.now_ms += 1000;
      line.Update(static_cast<uint64_t>(i));
    }
  }
  EXPECT_EQ(env.written, "");
}

TEST(ProgressLineTest, OtherTextClearsTheLineFirst) {
  TerminalEnv env(true);
  StringConsole out;
  ProgressLine line(&env);
  ProgressConsole console(&out, &line);
  line.Start("a.csv");
  env.now_ms += 1000;
  line.Update(7);
  console.PrintLine("done");
  EXPECT_EQ(env.written, "\ra.csv: 7 rows, 7 rows/s\r" + std::string(23, ' ') + "\r");
  EXPECT_EQ(out.text, "done\n");
}

TEST(ProgressLineTest, AFailedWriteStopsTheLine) {
  TerminalEnv env(true);
  {
    ProgressLine line(&env);
    line.Start("a.csv");
    env.now_ms += 1000;
    env.fail_writes = true;
    line.Update(1);
    env.fail_writes = false;
    env.now_ms += 1000;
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
  };
  const Case kCases[] = {
      {"a.csv", 0, 0, -1, "a.csv: 0 rows, 0 rows/s"},
      {"a.csv", 3, 2, 1.5, "a.csv: 3 rows, 2 rows/s, 100% read"},
      {long_name, 5, 1, -1, "..." + std::string(54, 'x') + ".csv: 5 rows, 5 rows/s"},
      {"\xc3\xa9" + long_name, 5, 1, -1, "..." + std::string(54, 'x') + ".csv: 5 rows, 5 rows/s"},
      // The cut falls just before a two-byte character, which stays whole.
      {std::string(4, 'y') + "\xc3\xa9" + std::string(53, 'x') + ".csv", 5, 1, -1,
       "...\xc3\xa9" + std::string(53, 'x') + ".csv: 5 rows, 5 rows/s"},
  };
  for (const Case& c : kCases) {
    const std::string got = ProgressLine::Text(c.name, c.rows, c.seconds, c.share);
    EXPECT_EQ(got, c.text) << c.name;
  }
}

}  // namespace
}  // namespace cmdline
