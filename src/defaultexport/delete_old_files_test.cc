#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "defaultexport/default_export.h"
#include "platform/env_wrapper.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNanos = 1000000000;

// The real file system with a local clock that stands still.
class FixedClockEnv : public platform::EnvWrapper {
 public:
  explicit FixedClockEnv(platform::CivilTime now)
      : EnvWrapper(platform::Env::Default()), now_(now) {}
  platform::CivilTime NowLocal() override { return now_; }

 private:
  platform::CivilTime now_;
};

void SetMtime(const fs::path& path, int64_t unix_ns) {
  ASSERT_TRUE(platform::SetModificationTime(path, unix_ns).ok()) << path;
}

using testutil::Names;

// Runs in an empty working directory; "now" is 1 March 2024, 10:30:00 local
// time, so one day back crosses into February of a leap year.
class DeleteOldFilesTest : public testing::Test {
 protected:
  DeleteOldFilesTest() : cwd_(tmp_.path()), env_(platform::CivilTime{2024, 3, 1, 10, 30, 0}) {
    ctx_.env = &env_;
  }

  // Seconds since 1970 of a local date and time.
  int64_t Local(platform::CivilTime t) {
    auto [s, err] = platform::Env::Default()->LocalToUnixSeconds(t);
    EXPECT_TRUE(err.ok());
    return s;
  }

  void MakeFile(const fs::path& path, int64_t mtime_ns) {
    testutil::WriteFileOrDie(path, "x");
    SetMtime(path, mtime_ns);
  }

  // A directory with a file and a subdirectory beneath it, all dated mtime_ns
  // except the inner file, which is new.
  void MakeTree(const fs::path& path, int64_t mtime_ns) {
    fs::create_directories(path / "sub");
    testutil::WriteFileOrDie(path / "sub" / "read_errors.csv", "x");
    SetMtime(path / "sub", mtime_ns);
    SetMtime(path, mtime_ns);
  }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  FixedClockEnv env_;
  DefaultExport ctx_;
};

TEST_F(DeleteOldFilesTest, RemovesEntriesOlderThanTheCutOff) {
  const int64_t cut = Local({2024, 2, 29, 10, 30, 0}) * kNanos;
  fs::create_directory("archive");
  fs::create_directory("logs");
  MakeFile("archive/just_older.csv", cut - 1);
  MakeFile("archive/at_cut_off.csv", cut);
  MakeFile("archive/newer.csv", cut + 1);
  MakeFile("archive/ancient.csv", -2 * kNanos * 1000000000);  // before 1970
  MakeTree("archive/old_dir", cut - 3600 * kNanos);
  MakeTree("logs/20240228093000", cut - 25 * 3600 * kNanos);
  MakeTree("logs/20240229103000", cut);
  MakeTree("logs/20240301090000", cut + 23 * 3600 * kNanos);

  ctx_.DaysToKeepFiles = 1;
  ctx_.DeleteOldFiles();

  EXPECT_EQ(Names("archive"), (std::set<std::string>{"at_cut_off.csv", "newer.csv"}));
  EXPECT_EQ(Names("logs"), (std::set<std::string>{"20240229103000", "20240301090000"}));
  EXPECT_TRUE(fs::exists("logs/20240301090000/sub/read_errors.csv"));
}

// A removal that fails is passed over: every other aged entry of both
// directories still goes.
TEST_F(DeleteOldFilesTest, GoesOnAfterAFailedRemoval) {
  class StuckEnv : public FixedClockEnv {
   public:
    using FixedClockEnv::FixedClockEnv;
    base::Error RemoveAll(const fs::path& path) override {
      if (path.filename() == "stuck") return base::Error("remove " + path.string() + ": busy");
      return FixedClockEnv::RemoveAll(path);
    }
  };
  StuckEnv env(platform::CivilTime{2024, 3, 1, 10, 30, 0});
  ctx_.env = &env;
  fs::create_directory("archive");
  fs::create_directory("logs");
  for (const char* name : {"a.csv", "stuck", "z.csv"}) {
    MakeFile(fs::path("archive") / name, 0);
    MakeTree(fs::path("logs") / name, 0);
  }
  ctx_.DaysToKeepFiles = 1;
  ctx_.DeleteOldFiles();
  EXPECT_EQ(Names("archive"), std::set<std::string>{"stuck"});
  EXPECT_EQ(Names("logs"), std::set<std::string>{"stuck"});
}

TEST_F(DeleteOldFilesTest, CutOffMovesBackWholeCalendarDays) {
  fs::create_directory("archive");
  fs::create_directory("logs");
  const int64_t cut = Local({2023, 12, 1, 10, 30, 0}) * kNanos;  // 91 days before
  MakeFile("archive/before.csv", cut - kNanos);
  MakeFile("archive/at.csv", cut);
  ctx_.DaysToKeepFiles = 91;
  ctx_.DeleteOldFiles();
  EXPECT_EQ(Names("archive"), std::set<std::string>{"at.csv"});
}

TEST_F(DeleteOldFilesTest, DaysBelowOneTouchNothing) {
  for (int64_t days : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    ctx_.DaysToKeepFiles = days;
    ctx_.DeleteOldFiles();  // archive and logs do not even exist
  }
  fs::create_directory("archive");
  fs::create_directory("logs");
  MakeFile("archive/old.csv", 0);
  MakeTree("logs/20000101000000", 0);
  for (int64_t days : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    ctx_.DaysToKeepFiles = days;
    ctx_.DeleteOldFiles();
  }
  EXPECT_TRUE(fs::exists("archive/old.csv"));
  EXPECT_TRUE(fs::exists("logs/20000101000000"));
}

TEST_F(DeleteOldFilesTest, HugeDayCountRemovesNothing) {
  fs::create_directory("archive");
  fs::create_directory("logs");
  MakeFile("archive/ancient.csv", -2 * kNanos * 1000000000);
  MakeTree("logs/19700101000000", 0);
  for (int64_t days : {int64_t{1000000000}, std::numeric_limits<int64_t>::max()}) {
    ctx_.DaysToKeepFiles = days;
    ctx_.DeleteOldFiles();
  }
  EXPECT_TRUE(fs::exists("archive/ancient.csv"));
  EXPECT_TRUE(fs::exists("logs/19700101000000"));
}

using DeleteOldFilesDeathTest = DeleteOldFilesTest;

TEST_F(DeleteOldFilesDeathTest, MissingArchiveEndsTheProcessBeforeLogs) {
  fs::create_directory("logs");
  MakeTree("logs/20000101000000", 0);
  ctx_.DaysToKeepFiles = 1;
  EXPECT_EXIT(ctx_.DeleteOldFiles(), testing::ExitedWithCode(1), "open archive: No such file");
  EXPECT_TRUE(fs::exists("logs/20000101000000"));

  ctx_.DaysToKeepFiles = std::numeric_limits<int64_t>::max();
  EXPECT_EXIT(ctx_.DeleteOldFiles(), testing::ExitedWithCode(1), "open archive: No such file");
}

TEST_F(DeleteOldFilesDeathTest, MissingLogsEndsTheProcess) {
  fs::create_directory("archive");
  ctx_.DaysToKeepFiles = 1;
  EXPECT_EXIT(ctx_.DeleteOldFiles(), testing::ExitedWithCode(1), "open logs: No such file");
}

}  // namespace
}  // namespace defaultexport
