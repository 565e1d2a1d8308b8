// harvester opens (or creates) the crosswalk, which courier then shares.
#include <gtest/gtest.h>

#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(HarvesterTest, CreatesTheCrosswalkThatCourierOpens) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "config.json", R"({"database":{"username":"sa"}})");
  fs::create_directory(dir / "lookup");
  // No server is configured: the run fails and says so in logs.
  fs::create_directory(dir / "logs");
  e2e::RunResult h = e2e::RunProgram(e2e::HarvesterPath(), {}, dir.path(), "");
  EXPECT_EQ(h.exit_status, 0) << h.err;
  EXPECT_EQ(fs::file_size(dir / "lookup/file.txt"), 65u);
  EXPECT_EQ(fs::file_size(dir / "lookup/file.json"), 107u);

  e2e::RunResult c = e2e::RunProgram(e2e::CourierPath(), {}, dir.path(), "back\n");
  EXPECT_EQ(c.exit_status, 0) << c.err;
}

TEST(HarvesterTest, BadConfigurationEndsBeforeTheCrosswalkIsTouched) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "config.json", R"({"database":{"port":1433}})");
  fs::create_directory(dir / "lookup");
  e2e::RunResult r = e2e::RunProgram(e2e::HarvesterPath(), {}, dir.path(), "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(fs::is_empty(dir / "lookup"));
}

}  // namespace
