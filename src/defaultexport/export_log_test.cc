#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "defaultexport/default_export.h"
#include "testutil/fake_clock_env.h"
#include "testutil/temp_dir.h"
#include "workspace/workspace.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kColumns = {"Filename", "Row #", "Description", "Data"};
constexpr char kStamp[] = "20240309120000";

using testutil::Names;
using workspace::ReadErrorName;
using workspace::SuccessName;
using workspace::TransmitErrorName;

// A workspace in a temporary directory holding only logs/.
class ExportLogTest : public testing::Test {
 protected:
  ExportLogTest() : clock_({2024, 3, 9, 12, 0, 0}) { fs::create_directory(workspace_.Logs()); }

  void RegisterTables() {
    for (const char* name : {ReadErrorName, TransmitErrorName, SuccessName}) {
      ctx_.AddLogFile(name, kColumns);
    }
  }

  // Claims the run's directory; fails the test when it cannot.
  std::string Claim() {
    auto [timestamp, err] = ctx_.ClaimRunTimestamp();
    EXPECT_TRUE(err.ok()) << err.message();
    return timestamp;
  }

  fs::path RunDir(const std::string& timestamp) const { return workspace_.RunLogs(timestamp); }

  testutil::TempDir tmp_;
  testutil::FakeClockEnv clock_;
  workspace::Workspace workspace_{tmp_.path()};
  RunLogs ctx_{&clock_, workspace_};
};

TEST_F(ExportLogTest, WritesOnlyTablesWithRows) {
  RegisterTables();
  ASSERT_EQ(Claim(), kStamp);
  ctx_.AddExportDetail(ReadErrorName, {"a.csv", "3", "invalid visit_date"});
  ctx_.AddExportDetail(ReadErrorName, {"b.csv", "0", "record 1: wrong number of fields, \"x\""});
  ASSERT_TRUE(ctx_.WriteLogs(kStamp).ok());

  EXPECT_EQ(Names(RunDir(kStamp)), std::set<std::string>{"read_errors.csv"});
  EXPECT_EQ(testutil::ReadFileOrDie(RunDir(kStamp) / "read_errors.csv"),
            "Filename,Row #,Description,Data\n"
            "a.csv,3,invalid visit_date\n"
            "b.csv,0,\"record 1: wrong number of fields, \"\"x\"\"\"\n");
}

TEST_F(ExportLogTest, RegisteringAgainDropsEarlierRows) {
  RegisterTables();
  ctx_.AddExportDetail(SuccessName, {"a.csv", "1", "first run"});
  RegisterTables();
  ctx_.AddExportDetail(SuccessName, {"a.csv", "1", "second run"});
  ASSERT_TRUE(ctx_.WriteLogs(Claim()).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(RunDir(kStamp) / "successes.csv"),
            "Filename,Row #,Description,Data\na.csv,1,second run\n");
}

TEST_F(ExportLogTest, TheClaimIsAnEmptyDirectoryUntilTablesHaveRows) {
  RegisterTables();
  ASSERT_TRUE(ctx_.WriteLogs(Claim()).ok());
  ASSERT_TRUE(fs::is_directory(RunDir(kStamp)));
  EXPECT_TRUE(Names(RunDir(kStamp)).empty());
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
  const fs::path logs = workspace_.Logs();
  for (const Case& c : cases) {
    fs::remove_all(logs);
    fs::create_directory(logs);
    for (const std::string& dir : c.taken) fs::create_directory(logs / dir);
    clock_.now = c.now;
    EXPECT_EQ(Claim(), c.want);
    EXPECT_TRUE(fs::is_directory(logs / c.want));
  }
  // The same process claiming twice in one second.
  fs::remove_all(logs);
  fs::create_directory(logs);
  clock_.now = {2024, 3, 9, 12, 0, 0};
  EXPECT_EQ(Claim(), "20240309120000");
  EXPECT_EQ(Claim(), "20240309120001");
}

TEST_F(ExportLogTest, AMissingLogsDirectoryFailsTheClaimAndTheWrite) {
  fs::remove(workspace_.Logs());
  auto [timestamp, err] = ctx_.ClaimRunTimestamp();
  EXPECT_EQ(err.kind(), base::ErrorKind::kNotFound);
  EXPECT_THAT(err.message(),
              testing::AllOf(testing::StartsWith("mkdir "), testing::HasSubstr(kStamp)));

  RegisterTables();
  ctx_.AddExportDetail(ReadErrorName, {"a.csv", "3", "invalid visit_date"});
  EXPECT_FALSE(ctx_.WriteLogs(kStamp).ok());
  EXPECT_FALSE(fs::exists(workspace_.Logs()));
}

}  // namespace
}  // namespace defaultexport
