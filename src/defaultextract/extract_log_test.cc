#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "defaultextract/default_extract.h"
#include "testutil/temp_dir.h"

namespace defaultextract {
namespace {

namespace fs = std::filesystem;

constexpr char kStamp[] = "20240309120000";

// A context on an empty temporary workspace.
class ExtractLogTest : public testing::Test {
 protected:
  ExtractLogTest() {
    ctx_.env = platform::Env::Default();
    ctx_.workspace.root = tmp_.path();
    ctx_.AddLogFile(workspace::ReadErrorName, {"Description", "Data"});
  }

  testutil::TempDir tmp_;
  DefaultExtract ctx_;
};

TEST_F(ExtractLogTest, NoRowsCreatesNothingAndNeedsNoLogsDirectory) {
  EXPECT_TRUE(ctx_.WriteLogs(kStamp).ok());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(ExtractLogTest, OneRowWritesItsTable) {
  fs::create_directory(tmp_ / "logs");
  ctx_.AddExtractDetail(workspace::ReadErrorName, {"login failed", "user \"sa\"\nserver db1"});
  ASSERT_TRUE(ctx_.WriteLogs(kStamp).ok());
  fs::path dir = tmp_ / "logs" / kStamp;
  EXPECT_EQ(testutil::Names(dir), std::set<std::string>{"read_errors.csv"});
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "read_errors.csv"),
            "Description,Data\nlogin failed,\"user \"\"sa\"\"\nserver db1\"\n");
}

TEST_F(ExtractLogTest, RowWithoutLogsDirectoryIsAnErrorNamingTheDirectory) {
  ctx_.AddExtractDetail(workspace::ReadErrorName, {"query failed", ""});
  base::Error err = ctx_.WriteLogs(kStamp);
  EXPECT_TRUE(err.message().starts_with("mkdir ")) << err.message();
  EXPECT_NE(err.message().find((fs::path("logs") / kStamp).string()), std::string::npos)
      << err.message();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace defaultextract
