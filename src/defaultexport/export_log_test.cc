#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "defaultexport/default_export.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kColumns = {"Filename", "Row #", "Description", "Data"};
constexpr char kStamp[] = "20240309120000";

using testutil::Names;

// Runs in an empty working directory holding only logs/.
class ExportLogTest : public testing::Test {
 protected:
  ExportLogTest() : cwd_(tmp_.path()) { fs::create_directory("logs"); }

  void RegisterTables() {
    for (const char* name : {ReadErrorName, TransmitErrorName, SuccessName}) {
      ctx_.AddLogFile(name, kColumns);
    }
  }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  DefaultExport ctx_;
};

TEST_F(ExportLogTest, WritesOnlyTablesWithRows) {
  RegisterTables();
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
  ctx_.WriteLogs(kStamp);
  EXPECT_EQ(testutil::ReadFileOrDie(fs::path("logs") / kStamp / "successes.csv"),
            "Filename,Row #,Description,Data\na.csv,1,second run\n");
}

TEST_F(ExportLogTest, CreatesEmptyDirectoryWhenNoTableHasRows) {
  RegisterTables();
  ctx_.WriteLogs(kStamp);
  ASSERT_TRUE(fs::is_directory(fs::path("logs") / kStamp));
  EXPECT_TRUE(Names(fs::path("logs") / kStamp).empty());
}

using ExportLogDeathTest = ExportLogTest;

TEST_F(ExportLogDeathTest, MissingLogsDirectoryEndsTheProcess) {
  fs::remove("logs");
  RegisterTables();
  EXPECT_EXIT(ctx_.WriteLogs(kStamp), testing::ExitedWithCode(1), "mkdir logs.20240309120000");
}

TEST_F(ExportLogDeathTest, SameTimestampTwiceEndsTheProcess) {
  RegisterTables();
  ctx_.WriteLogs(kStamp);
  EXPECT_EXIT(ctx_.WriteLogs(kStamp), testing::ExitedWithCode(1), "File exists");
}

}  // namespace
}  // namespace defaultexport
