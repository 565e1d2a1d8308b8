#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "defaultexport/default_export.h"
#include "testutil/fake_clock_env.h"
#include "testutil/temp_dir.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kNanos = 1000000000;

void SetMtime(const fs::path& path, int64_t unix_ns) {
  ASSERT_TRUE(platform::SetModificationTime(path, unix_ns).ok()) << path;
}

using testutil::Names;

// What DeleteOldFiles is given, set by each test.
struct Cleanup {
  platform::Env* env = nullptr;
  workspace::Workspace workspace;
  int64_t DaysToKeepFiles = 0;

  base::Error DeleteOldFiles() const {
    return defaultexport::DeleteOldFiles(env, workspace, DaysToKeepFiles);
  }
};

// A workspace in an empty temporary directory; "now" is 1 March 2024,
// 10:30:00 local time, so one day back crosses into February of a leap year.
class DeleteOldFilesTest : public testing::Test {
 protected:
  DeleteOldFilesTest() : env_(platform::CivilTime{2024, 3, 1, 10, 30, 0}) {
    ctx_.env = &env_;
    ctx_.workspace.root = tmp_.path();
  }

  // The path of a workspace entry ("archive/a.csv").
  fs::path At(const fs::path& relative) const { return tmp_.path() / relative; }

  // Removes aged entries; fails the test on an error.
  void Delete() {
    base::Error err = ctx_.DeleteOldFiles();
    EXPECT_TRUE(err.ok()) << err.message();
  }

  // Seconds since 1970 of a local date and time.
  int64_t Local(platform::CivilTime t) {
    auto [s, err] = platform::Env::Default()->LocalToUnixSeconds(t);
    EXPECT_TRUE(err.ok());
    return s;
  }

  void MakeFile(const fs::path& relative, int64_t mtime_ns) {
    const fs::path path = At(relative);
    testutil::WriteFileOrDie(path, "x");
    SetMtime(path, mtime_ns);
  }

  // A directory with a file and a subdirectory beneath it, all dated mtime_ns
  // except the inner file, which is new.
  void MakeTree(const fs::path& relative, int64_t mtime_ns) {
    const fs::path path = At(relative);
    fs::create_directories(path / "sub");
    testutil::WriteFileOrDie(path / "sub" / "read_errors.csv", "x");
    SetMtime(path / "sub", mtime_ns);
    SetMtime(path, mtime_ns);
  }

  testutil::TempDir tmp_;
  testutil::FakeClockEnv env_;
  Cleanup ctx_;
};

TEST_F(DeleteOldFilesTest, RemovesEntriesOlderThanTheCutOff) {
  const int64_t cut = Local({2024, 2, 29, 10, 30, 0}) * kNanos;
  fs::create_directory(At("archive"));
  fs::create_directory(At("logs"));
  MakeFile("archive/just_older.csv", cut - 1);
  MakeFile("archive/at_cut_off.csv", cut);
  MakeFile("archive/newer.csv", cut + 1);
  MakeFile("archive/ancient.csv", -2 * kNanos * 1000000000);  // before 1970
  MakeTree("archive/old_dir", cut - 3600 * kNanos);
  MakeTree("logs/20240228093000", cut - int64_t{25} * 3600 * kNanos);
  MakeTree("logs/20240229103000", cut);
  MakeTree("logs/20240301090000", cut + int64_t{23} * 3600 * kNanos);

  ctx_.DaysToKeepFiles = 1;
  Delete();

  EXPECT_EQ(Names(At("archive")), (std::set<std::string>{"at_cut_off.csv", "newer.csv"}));
  EXPECT_EQ(Names(At("logs")), (std::set<std::string>{"20240229103000", "20240301090000"}));
  EXPECT_TRUE(fs::exists(At("logs/20240301090000/sub/read_errors.csv")));
}

// A removal that fails is passed over: every other aged entry of both
// directories still goes.
TEST_F(DeleteOldFilesTest, GoesOnAfterAFailedRemoval) {
  class StuckEnv : public testutil::FakeClockEnv {
   public:
    using FakeClockEnv::FakeClockEnv;
    base::Error RemoveAll(const fs::path& path) override {
      if (path.filename() == "stuck")
        return base::Error("remove " + path.string() + ": busy", base::ErrorKind::kIO);
      return FakeClockEnv::RemoveAll(path);
    }
  };
  StuckEnv env(platform::CivilTime{2024, 3, 1, 10, 30, 0});
  ctx_.env = &env;
  fs::create_directory(At("archive"));
  fs::create_directory(At("logs"));
  for (const char* name : {"a.csv", "stuck", "z.csv"}) {
    MakeFile(fs::path("archive") / name, 0);
    MakeTree(fs::path("logs") / name, 0);
  }
  ctx_.DaysToKeepFiles = 1;
  Delete();
  EXPECT_EQ(Names(At("archive")), std::set<std::string>{"stuck"});
  EXPECT_EQ(Names(At("logs")), std::set<std::string>{"stuck"});
}

TEST_F(DeleteOldFilesTest, CutOffMovesBackWholeCalendarDays) {
  fs::create_directory(At("archive"));
  fs::create_directory(At("logs"));
  const int64_t cut = Local({2023, 12, 1, 10, 30, 0}) * kNanos;  // 91 days before
  MakeFile("archive/before.csv", cut - kNanos);
  MakeFile("archive/at.csv", cut);
  ctx_.DaysToKeepFiles = 91;
  Delete();
  EXPECT_EQ(Names(At("archive")), std::set<std::string>{"at.csv"});
}

TEST_F(DeleteOldFilesTest, DaysBelowOneTouchNothing) {
  for (int64_t days : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    ctx_.DaysToKeepFiles = days;
    Delete();  // archive and logs do not even exist
  }
  fs::create_directory(At("archive"));
  fs::create_directory(At("logs"));
  MakeFile("archive/old.csv", 0);
  MakeTree("logs/20000101000000", 0);
  for (int64_t days : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    ctx_.DaysToKeepFiles = days;
    Delete();
  }
  EXPECT_TRUE(fs::exists(At("archive/old.csv")));
  EXPECT_TRUE(fs::exists(At("logs/20000101000000")));
}

TEST_F(DeleteOldFilesTest, HugeDayCountRemovesNothing) {
  fs::create_directory(At("archive"));
  fs::create_directory(At("logs"));
  MakeFile("archive/ancient.csv", -2 * kNanos * 1000000000);
  MakeTree("logs/19700101000000", 0);
  for (int64_t days : {int64_t{1000000000}, std::numeric_limits<int64_t>::max()}) {
    ctx_.DaysToKeepFiles = days;
    Delete();
  }
  EXPECT_TRUE(fs::exists(At("archive/ancient.csv")));
  EXPECT_TRUE(fs::exists(At("logs/19700101000000")));
}

// A directory that cannot be listed is the error. Archive is listed first:
// when it is missing, logs is left untouched.
TEST_F(DeleteOldFilesTest, ADirectoryThatCannotBeListedIsTheError) {
  for (const std::string missing : {"archive", "logs"}) {
    const std::string present = missing == "archive" ? "logs" : "archive";
    fs::remove_all(At("archive"));
    fs::remove_all(At("logs"));
    fs::create_directory(At(present));
    MakeTree(fs::path(present) / "20000101000000", 0);
    for (int64_t days : {int64_t{1}, std::numeric_limits<int64_t>::max()}) {
      ctx_.DaysToKeepFiles = days;
      base::Error err = ctx_.DeleteOldFiles();
      EXPECT_EQ(err.kind(), base::ErrorKind::kNotFound) << missing;
      EXPECT_THAT(err.message(),
                  testing::AllOf(testing::StartsWith("open "), testing::HasSubstr(missing)));
    }
    EXPECT_EQ(fs::exists(At(fs::path(present) / "20000101000000")), missing == "archive")
        << missing;
  }
}

}  // namespace
}  // namespace defaultexport
