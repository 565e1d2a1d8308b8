#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "defaultexport/default_export.h"
#include "platform/env_wrapper.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kColumns = {"Filename", "Row #", "Description", "Data"};
constexpr char kStamp[] = "20240309120000";

using testutil::Names;

// A clock that always shows the same local time.
class FixedClock : public platform::EnvWrapper {
 public:
  FixedClock() : EnvWrapper(platform::Env::Default()) {}
  platform::CivilTime NowLocal() override { return now; }
  platform::CivilTime now{2024, 3, 9, 12, 0, 0};
};

// Runs in an empty working directory holding only logs/.
class ExportLogTest : public testing::Test {
 protected:
  ExportLogTest() : cwd_(tmp_.path()) {
    fs::create_directory("logs");
    ctx_.env = &clock_;
  }

  void RegisterTables() {
    for (const char* name : {ReadErrorName, TransmitErrorName, SuccessName}) {
      ctx_.AddLogFile(name, kColumns);
    }
  }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  FixedClock clock_;
  DefaultExport ctx_;
};

TEST_F(ExportLogTest, WritesOnlyTablesWithRows) {
  RegisterTables();
  ASSERT_EQ(ctx_.ClaimRunTimestamp(), kStamp);
  ctx_.AddExportDetail(ReadErrorName, {"a.csv", "3", "invalid visit_date"});
  ctx_.AddExportDetail(ReadErrorName, {"b.csv", "0", "record 1: wrong number of fields, \"x\""});
  ctx_.WriteLogs(kStamp);

  fs::path dir = fs::path("logs") / kStamp;
  EXPECT_EQ(Names(dir), std::set<std::string>{"read_errors.csv"});
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "read_errors.csv"),
            "Filename,Row #,Description,Data\n"
            "a.csv,3,invalid visit_date\n"
            "b.csv,0,\"record 1: wrong number of fields, \"\"x\"\"\"\n");
}

TEST_F(ExportLogTest, RegisteringAgainDropsEarlierRows) {
  RegisterTables();
  ctx_.AddExportDetail(SuccessName, {"a.csv", "1", "first run"});
  RegisterTables();
  ctx_.AddExportDetail(SuccessName, {"a.csv", "1", "second run"});
  ctx_.WriteLogs(ctx_.ClaimRunTimestamp());
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path("logs") / kStamp / "successes.csv"),
            "Filename,Row #,Description,Data\na.csv,1,second run\n");
}

TEST_F(ExportLogTest, TheClaimIsAnEmptyDirectoryUntilTablesHaveRows) {
  RegisterTables();
  ctx_.WriteLogs(ctx_.ClaimRunTimestamp());
  ASSERT_TRUE(fs::is_directory(fs::path("logs") / kStamp));
  EXPECT_TRUE(Names(fs::path("logs") / kStamp).empty());
}

TEST_F(ExportLogTest, RunsInOneSecondGetTheNextFreeSecondsOnTheCalendar) {
  struct Case {
    platform::CivilTime now;
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {{2024, 3, 9, 12, 0, 0}, {}, "20240309120000"},
      {{2024, 3, 9, 12, 0, 0}, {"20240309120000", "20240309120001"}, "20240309120002"},
      {{2024, 3, 9, 12, 0, 0}, {"20240309120001"}, "20240309120000"},
      {{2024, 2, 28, 23, 59, 59}, {"20240228235959"}, "20240229000000"},
      {{2023, 2, 28, 23, 59, 59}, {"20230228235959"}, "20230301000000"},
      {{2100, 2, 28, 23, 59, 59}, {"21000228235959"}, "21000301000000"},
      {{2024, 4, 30, 23, 59, 59}, {"20240430235959"}, "20240501000000"},
      {{2024, 12, 31, 23, 59, 59}, {"20241231235959"}, "20250101000000"},
  };
  for (const Case& c : cases) {
    fs::remove_all("logs");
    fs::create_directory("logs");
    for (const std::string& dir : c.taken) fs::create_directory(fs::path("logs") / dir);
    clock_.now = c.now;
    EXPECT_EQ(ctx_.ClaimRunTimestamp(), c.want);
    EXPECT_TRUE(fs::is_directory(fs::path("logs") / c.want));
  }
  // The same process claiming twice in one second.
  fs::remove_all("logs");
  fs::create_directory("logs");
  clock_.now = {2024, 3, 9, 12, 0, 0};
  EXPECT_EQ(ctx_.ClaimRunTimestamp(), "20240309120000");
  EXPECT_EQ(ctx_.ClaimRunTimestamp(), "20240309120001");
}

using ExportLogDeathTest = ExportLogTest;

TEST_F(ExportLogDeathTest, MissingLogsDirectoryEndsTheProcessAtTheClaim) {
  fs::remove("logs");
  EXPECT_EXIT((void)ctx_.ClaimRunTimestamp(), testing::ExitedWithCode(1),
              "mkdir logs.20240309120000");
}

}  // namespace
}  // namespace defaultexport
