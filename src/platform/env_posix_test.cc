// The POSIX Env itself, against a temporary directory and, for the lock, a
// second process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

// Runs the process-wide Env against real files in a temporary directory that each test makes for
// itself, so the tests share no files. Most checks pair a result from the Env with what plain
// system calls or the test helpers see on disk. The lock and core dump tests also fork a child and
// steer it over pipes, because they concern state that belongs to a whole process. There the order
// of fork, lock, pipe write and wait decides whether the test proves anything or hangs.
Env* DefaultEnv() { return Env::Default(); }

TEST(PosixEnvTest, RenameReplacesAnExistingFile) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "from", "new");
  WriteFileOrDie(dir / "to", "old content");
  ASSERT_TRUE(DefaultEnv()->Rename(dir / "from", dir / "to").ok());
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));

  // The first rename used up the source, so this one fails on a missing source while the target
  // exists; the target must survive the failure.
  Error missing = DefaultEnv()->Rename(dir / "from", dir / "to");
  EXPECT_EQ(missing.kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "new");
}

TEST(PosixEnvTest, RenameNoReplaceLeavesAnExistingFileAlone) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "from", "new");
  WriteFileOrDie(dir / "to", "old");
  // A refusal is not an error: err stays ok and value is false, so callers have to look at both.
  Result<bool> refused = DefaultEnv()->RenameNoReplace(dir / "from", dir / "to");
  ASSERT_TRUE(refused.err.ok()) << refused.err.message();
  EXPECT_FALSE(refused.value);
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "old");
  EXPECT_EQ(ReadFileOrDie(dir / "from"), "new");

  Result<bool> placed = DefaultEnv()->RenameNoReplace(dir / "from", dir / "fresh");
  ASSERT_TRUE(placed.err.ok()) << placed.err.message();
  EXPECT_TRUE(placed.value);
  EXPECT_EQ(ReadFileOrDie(dir / "fresh"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(PosixEnvTest, CreateNewSetsExactBitsAndRefusesAnExistingFile) {
  testutil::TempDir dir;
  // Under this mask a plain open with 0644 would yield 0644 & ~077 = 0600, so the check below
  // passes only if CreateNew sets the bits regardless of the mask. The mask is process-wide and is
  // put back before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(077);
  Result<std::unique_ptr<WritableFile>> file = DefaultEnv()->CreateNew(dir / "f", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(file.err.ok()) << file.err.message();
  ASSERT_TRUE(file.value->Append("data").ok());
  ASSERT_TRUE(file.value->Sync().ok());
  ASSERT_TRUE(file.value->Close().ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFileOrDie(dir / "f"), "data");

  Result<std::unique_ptr<WritableFile>> again = DefaultEnv()->CreateNew(dir / "f", 0644);
  EXPECT_FALSE(again.err.ok());
  EXPECT_EQ(ReadFileOrDie(dir / "f"), "data");
}

TEST(PosixEnvTest, CreateDirNeedsItsParentAndRefusesWhatExists) {
  testutil::TempDir dir;
  ASSERT_TRUE(DefaultEnv()->CreateDir(dir / "d").ok());
  EXPECT_TRUE(fs::is_directory(dir / "d"));
  Error exists = DefaultEnv()->CreateDir(dir / "d");
  // An existing directory has no error kind of its own here; it comes back as kIO, and only the
  // system's text tells it apart.
  EXPECT_EQ(exists.kind(), base::ErrorKind::kIO);
  EXPECT_NE(exists.message().find("File exists"), std::string::npos) << exists.message();
  EXPECT_EQ(DefaultEnv()->CreateDir(dir / "no" / "d").kind(), base::ErrorKind::kNotFound);
}

TEST(PosixEnvTest, ListDirGivesEveryEntryWithItsOwnModificationTime) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "file", "x");
  fs::create_directory(dir / "sub");
  WriteFileOrDie(dir / "sub" / "inner", "y");
  // The target does not exist, so a listing that followed links could not find a time for this
  // entry.
  fs::create_symlink("missing-target", dir / "link");
  const struct {
    const char* name;
    int64_t ns;
  } times[] = {{"file", 1500000000123456789}, {"sub", 86400LL * 1000000000}, {"link", -1000000001}};
  // Times are set only after everything is created, since writing "inner" changes the modification
  // time of "sub".
  for (const auto& t : times) {
    struct timespec ts[2];
    // Division truncates toward zero, but tv_nsec must not be negative, so times before 1970 take
    // one second less. For -1000000001 the quotient -1 becomes -2, and the remainder is
    // -1000000001 + 2000000000 = 999999999 ns.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t.ns / 1000000000 - (t.ns < 0 ? 1 : 0));
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(t.ns - ts[0].tv_sec * 1000000000LL);
    // Without AT_SYMLINK_NOFOLLOW the call would go to the link's missing target and fail.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / t.name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
  Result<std::vector<DirEntry>> listed = DefaultEnv()->ListDir(dir.path());
  ASSERT_TRUE(listed.err.ok()) << listed.err.message();
  // The map sorts by name, so the order in which the directory yields entries does not matter,
  // while a stray ".", ".." or "inner" would show up as an extra key.
  std::map<std::string, int64_t> got;
  for (const DirEntry& e : listed.value) got[e.name] = e.mtime_unix_ns;
  EXPECT_EQ(got,
            (std::map<std::string, int64_t>{
                {"file", 1500000000123456789}, {"link", -1000000001}, {"sub", 86400000000000}}));

  EXPECT_EQ(DefaultEnv()->ListDir(dir / "none").err.kind(), base::ErrorKind::kNotFound);
}

TEST(PosixEnvTest, StatTellsDirectoriesAndPermissionBits) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "f", "x");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("f", (dir / "link").c_str()), 0);
  Result<FileStatus> file = DefaultEnv()->Stat(dir / "link");
  ASSERT_TRUE(file.err.ok()) << file.err.message();
  EXPECT_FALSE(file.value.is_directory);
  // These are the bits of "f", reached through the link, not those of the link itself.
  EXPECT_EQ(file.value.permission_bits, 0640);
  Result<FileStatus> folder = DefaultEnv()->Stat(dir.path());
  EXPECT_TRUE(folder.value.is_directory);
  Result<FileStatus> missing = DefaultEnv()->Stat(dir / "none");
  EXPECT_EQ(missing.err.kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(missing.err.message(),
            "stat " + (dir / "none").string() + ": No such file or directory");
}

// Only a file that holds its bytes is a regular file; a link counts as what
// it points to.
TEST(PosixEnvTest, StatTellsRegularFilesFromFifosDevicesAndDirectories) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "file", "x");
  // Nothing ever opens the other end, so a Stat that opened the FIFO for plain reading would block
  // here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
  struct Case {
    fs::path path;
    bool is_directory;
    bool is_regular_file;
  };
  const Case kCases[] = {
      {dir / "file", false, true},     {dir / "to-file", false, true}, {dir / "fifo", false, false},
      {dir / "to-fifo", false, false}, {dir.path(), true, false},      {"/dev/null", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.string());
    Result<FileStatus> got = DefaultEnv()->Stat(c.path);
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.value.is_directory, c.is_directory);
    EXPECT_EQ(got.value.is_regular_file, c.is_regular_file);
  }
}

TEST(PosixEnvTest, SkipMovesTheReadPosition) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "f", "0123456789");
  Result<std::unique_ptr<SequentialFile>> file = DefaultEnv()->OpenSequential(dir / "f");
  ASSERT_TRUE(file.err.ok());
  char buf[4];
  // Skip counts from the current position: 0 + 3 puts the read at "3456" and leaves the position
  // at 7.
  ASSERT_TRUE(file.value->Skip(3).ok());
  Result<size_t> got = file.value->Read(buf, 4);
  EXPECT_EQ(std::string(buf, got.value), "3456");
  // Going past the end (7 + 100 in a file of 10 bytes) is no error; the next read just reports the
  // end with 0 bytes.
  ASSERT_TRUE(file.value->Skip(100).ok());
  EXPECT_EQ(file.value->Read(buf, 4).value, 0u);
}

// A second process that takes the lock when told to (a byte on the returned
// pipe), then marks a file. It is forked before the caller takes its own
// lock: a child forked later would share that lock's open file and keep it.
struct LockingChild {
  pid_t pid;
  // Write end of the pipe; one byte starts the locking, and Reap closes it.
  int go;
};

LockingChild StartLockingChild(const fs::path& lock, LockMode mode, const fs::path& marker) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    // Blocks until the caller writes. If the caller closes the pipe instead, read gives 0 and the
    // child leaves with 2; this works because the child has closed its own copy of the write end.
    if (::read(fds[0], &c, 1) != 1) ::_exit(2);
    // Waits here for as long as the parent holds a conflicting lock, so the marker cannot appear
    // before the lock is granted.
    Result<std::unique_ptr<FileLock>> held = Env::Default()->LockFile(lock, mode);
    if (!held.err.ok()) ::_exit(1);
    WriteFileOrDie(marker, "locked");
    ::_exit(0);
  }
  ::close(fds[0]);
  return {pid, fds[1]};
}

// Closes the pipe before waiting, so that a child never told to go sees end of file and exits
// rather than blocking waitpid. Returns the exit code, or -1 if a signal ended the child.
int Reap(const LockingChild& child) {
  ::close(child.go);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixEnvTest, LocksKeepOtherProcessesWaitingAsTheirModesSay) {
  testutil::TempDir dir;
  const fs::path lock = dir / "file.lock";
  struct Case {
    LockMode held, wanted;
    bool waits;
  };
  for (Case c : {Case{LockMode::kExclusive, LockMode::kExclusive, true},
                 Case{LockMode::kExclusive, LockMode::kShared, true},
                 Case{LockMode::kShared, LockMode::kExclusive, true},
                 Case{LockMode::kShared, LockMode::kShared, false}}) {
    const fs::path marker = dir / "marker";
    fs::remove(marker);
    LockingChild child = StartLockingChild(lock, c.wanted, marker);
    // The child is still waiting for its byte, so the parent is sure to get the lock first.
    Result<std::unique_ptr<FileLock>> held = DefaultEnv()->LockFile(lock, c.held);
    ASSERT_TRUE(held.err.ok()) << held.err.message();
    ASSERT_EQ(::write(child.go, "g", 1), 1);
    if (c.waits) {
      // Gives the child time to reach the lock. A slow child can hide a fault in the lock but
      // cannot make a correct one fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(marker));
      // Must come before Reap, or parent and child would wait for each other. In the shared/shared
      // case the lock stays held through Reap, which shows that both can hold it at once.
      held.value.reset();
    }
    EXPECT_EQ(Reap(child), 0);
    EXPECT_TRUE(fs::exists(marker));
  }
  EXPECT_EQ(ReadFileOrDie(lock), "");
  EXPECT_EQ(DefaultEnv()->LockFile(dir / "no" / "lock", LockMode::kShared).err.kind(),
            base::ErrorKind::kNotFound);
}

// In a child, which keeps the change to itself: after the call its core
// size limit is 0, soft and hard, as /proc shows, and it is not dumpable.
TEST(PosixEnvTest, DisableCoreDumpsTurnsThemOffForGood) {
  // The child reports its result through told; done keeps it alive until the parent has read its
  // limits.
  int told[2], done[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(told[0]);
    ::close(done[1]);
    // As an operator's "ulimit -c unlimited" would leave it.
    struct rlimit raised;
    ::getrlimit(RLIMIT_CORE, &raised);
    // Raising the soft limit as far as the hard one allows keeps an inherited soft limit of 0 from
    // passing the test by itself, unless the hard limit is 0 too.
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_CORE, &raised);
    char result = 'e';
    if (DisableCoreDumps().ok()) result = ::prctl(PR_GET_DUMPABLE) == 0 ? 'y' : 'd';
    if (::write(told[1], &result, 1) != 1) ::_exit(1);
    char c;
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(done[0]);
  char result = 0;
  // EXPECT rather than ASSERT, so that a failure still goes on to release and reap the child.
  EXPECT_EQ(::read(told[0], &result, 1), 1);
  // e: the call failed; d: still dumpable.
  EXPECT_EQ(result, 'y');
  const std::string limits = ReadFileOrDie("/proc/" + std::to_string(pid) + "/limits");
  // The first 0 is the soft limit, the second the hard one.
  EXPECT_TRUE(std::regex_search(limits, std::regex("\nMax core file size +0 +0 +bytes"))) << limits;
  ::close(done[1]);
  ::close(told[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace platform
