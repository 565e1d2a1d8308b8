#include "workspace/run_timestamp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

TEST(FormatRunTimestampTest, FourteenDigitsPaddedWithZeros) {
  EXPECT_EQ(FormatRunTimestamp({2026, 3, 7, 9, 5, 1}), "20260307090501");
  EXPECT_EQ(FormatRunTimestamp({2019, 12, 31, 23, 59, 59}), "20191231235959");
  EXPECT_EQ(FormatRunTimestamp({987, 1, 1, 0, 0, 0}), "09870101000000");
}

// A second that another run's log directory holds, or that the caller's
// check reports taken, sends the claim on to the next; a second only the
// check rejects keeps no directory.
TEST(ClaimRunTimestampTest, TakesTheFirstSecondFreeOfDirectoriesAndOfWhatTheCallerNames) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // log directories of other runs
    std::set<std::string> taken;    // seconds the caller reports taken
    std::string want;
  };
  const Case kCases[] = {
      {"free", {}, {}, "20240309120000"},
      {"a directory", {"20240309120000"}, {}, "20240309120001"},
      {"the caller's", {}, {"20240309120000", "20240309120001"}, "20240309120002"},
      {"both, interleaved",
       {"20240309120000", "20240309120002"},
       {"20240309120001"},
       "20240309120003"},
      {"a later directory does not matter", {"20240309120001"}, {}, "20240309120000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir logs;
    for (const std::string& dir : c.dirs) fs::create_directory(logs / dir);
    auto [timestamp, err] =
        ClaimRunTimestamp(platform::Env::Default(), logs.path(), {2024, 3, 9, 12, 0, 0},
                          [&](const std::string& t) { return c.taken.contains(t); });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(timestamp, c.want);
    std::set<std::string> want_dirs(c.dirs.begin(), c.dirs.end());
    want_dirs.insert(c.want);
    EXPECT_EQ(testutil::Names(logs.path()), want_dirs);
  }
}

TEST(ClaimRunTimestampTest, AMissingLogsDirectoryIsTheError) {
  testutil::TempDir tmp;
  auto [timestamp, err] =
      ClaimRunTimestamp(platform::Env::Default(), tmp / "logs", {2024, 3, 9, 12, 0, 0});
  EXPECT_EQ(err.kind(), base::ErrorKind::kNotFound);
  EXPECT_TRUE(err.message().starts_with("mkdir ")) << err.message();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ClaimRunTimestampTest, GivesUpAfterAnHourOfTakenSeconds) {
  testutil::TempDir logs;
  int asked = 0;
  auto [timestamp, err] =
      ClaimRunTimestamp(platform::Env::Default(), logs.path(), {2024, 3, 9, 12, 0, 0},
                        [&](const std::string&) { return ++asked > 0; });
  EXPECT_EQ(err.kind(), base::ErrorKind::kExhausted);
  EXPECT_EQ(asked, kMaxLaterSeconds + 1);
  EXPECT_TRUE(fs::is_empty(logs.path()));
}

}  // namespace
}  // namespace workspace
