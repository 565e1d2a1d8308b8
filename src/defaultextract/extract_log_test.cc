#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "defaultextract/default_extract.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultextract {
namespace {

namespace fs = std::filesystem;

constexpr char kStamp[] = "20240309120000";

// Runs in an empty working directory.
class ExtractLogTest : public testing::Test {
 protected:
  ExtractLogTest() : cwd_(tmp_.path()) { ctx_.AddLogFile(ReadErrorName, {"Description", "Data"}); }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  DefaultExtract ctx_;
};

TEST_F(ExtractLogTest, NoRowsCreatesNothingAndNeedsNoLogsDirectory) {
  ctx_.WriteLogs(kStamp);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ExtractLogTest, OneRowWritesItsTable) {
  fs::create_directory("logs");
  ctx_.AddExtractDetail(ReadErrorName, {"login failed", "user \"sa\"\nserver db1"});
  ctx_.WriteLogs(kStamp);
  fs::path dir = fs::path("logs") / kStamp;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "read_errors.csv"),
            "Description,Data\nlogin failed,\"user \"\"sa\"\"\nserver db1\"\n");
}

using ExtractLogDeathTest = ExtractLogTest;

TEST_F(ExtractLogDeathTest, RowWithoutLogsDirectoryEndsTheProcess) {
  ctx_.AddExtractDetail(ReadErrorName, {"query failed", ""});
  EXPECT_EXIT(ctx_.WriteLogs(kStamp), testing::ExitedWithCode(1), "mkdir logs.20240309120000");
}

}  // namespace
}  // namespace defaultextract
