/*
 * Drives the two writers through a FaultEnv that fails one chosen step at a time, then looks at
 * the directory itself: the content under the final name, the permission bits and the names
 * present. The list of names matters as much as the content, since it shows that no temporary file
 * stays behind. The name matcher is checked apart, on plain strings.
 */
#include "platform/durable_file.h"

#include <gtest/gtest.h>

#include "testutil/fault_env.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Fault = testutil::FaultEnv::Fault;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

// Splits at half the size, rounded down: 20000 characters go out as 10000 and 10000, while "x"
// goes out as an empty piece and then "x".
Error WriteText(WritableFile* file, std::string_view text) {
  // Two pieces, so that a write failing half-way leaves a part on disk.
  if (Error err = file->Append(text.substr(0, text.size() / 2)); !err.ok()) return err;
  return file->Append(text.substr(text.size() / 2));
}

TEST(DurableFileTest, ReplaceDurablyLeavesTheOldFileWholeUntilTheRename) {
  testutil::TempDir dir;
  const fs::path path = dir / "file.json";
  // The two texts differ in letter and in length, so a mixture or a cut-off file cannot pass for
  // either of them.
  const std::string old_text(10000, 'o');
  const std::string new_text(20000, 'n');
  testutil::FaultEnv env;
  for (Fault fault : {Fault::kWriteHalfway, Fault::kSync, Fault::kRename}) {
    WriteFileOrDie(path, old_text);
    env.fault = fault;
    ReplaceResult r =
        ReplaceDurably(&env, path, 0644, [&](WritableFile* f) { return WriteText(f, new_text); });
    EXPECT_FALSE(r.err.ok());
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(ReadFileOrDie(path), old_text);
    // The final name standing alone shows that the temporary file was removed after the failure.
    EXPECT_EQ(testutil::Names(dir.path()), std::set<std::string>{"file.json"});
  }

  // After the rename, only flushing the directory failed: the new file is in
  // place, and the result says so.
  env.fault = Fault::kSyncDir;
  ReplaceResult late =
      ReplaceDurably(&env, path, 0640, [&](WritableFile* f) { return WriteText(f, new_text); });
  EXPECT_FALSE(late.err.ok());
  EXPECT_TRUE(late.replaced);
  EXPECT_EQ(ReadFileOrDie(path), new_text);

  // The one-character text replaces 20000 characters, so anything left of the longer content would
  // show in the comparison.
  env.fault = Fault::kNone;
  ReplaceResult ok =
      ReplaceDurably(&env, path, 0640, [&](WritableFile* f) { return WriteText(f, "x"); });
  EXPECT_TRUE(ok.err.ok());
  EXPECT_TRUE(ok.replaced);
  EXPECT_EQ(ReadFileOrDie(path), "x");
  EXPECT_EQ(testutil::PermissionBits(path), testutil::PermissionBitsFor(0640));
  EXPECT_EQ(testutil::Names(dir.path()), std::set<std::string>{"file.json"});
}

TEST(DurableFileTest, CreateExclusivePlacesAWholeFileOrNothing) {
  testutil::TempDir dir;
  const fs::path path = dir / "file.txt";
  testutil::FaultEnv env;
  for (Fault fault : {Fault::kWriteHalfway, Fault::kSync}) {
    env.fault = fault;
    Result<bool> r = CreateExclusive(&env, path, "0123456789abcdef\n", 0400);
    EXPECT_FALSE(r.err.ok());
    // Neither the final name nor a temporary one may exist after a failed write or sync.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  env.fault = Fault::kNone;
  Result<bool> created = CreateExclusive(&env, path, "0123456789abcdef\n", 0400);
  ASSERT_TRUE(created.err.ok()) << created.err.message();
  EXPECT_TRUE(created.value);
  EXPECT_EQ(ReadFileOrDie(path), "0123456789abcdef\n");
  EXPECT_EQ(testutil::PermissionBits(path), testutil::PermissionBitsFor(0400));

  // The refusal is told by false without an error, and different data is offered so that an
  // overwrite would be noticed.
  Result<bool> again = CreateExclusive(&env, path, "other\n", 0400);
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  EXPECT_FALSE(again.value);
  EXPECT_EQ(ReadFileOrDie(path), "0123456789abcdef\n");
  // The refused call had already written its temporary file, which must be gone too.
  EXPECT_EQ(testutil::Names(dir.path()), std::set<std::string>{"file.txt"});
}

TEST(DurableFileTest, TemporaryNamesAreRecognised) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // Each rejected name breaks one part of the pattern: capital digits, 15 digits, a short suffix,
  // the bare file name, no full stop after the name, another file's name.
  for (Case c :
       {Case{"file.json.0123456789abcdef.tmp", true}, Case{"file.json.0123456789ABCDEF.tmp", false},
        Case{"file.json.0123456789abcde.tmp", false}, Case{"file.json.0123456789abcdef.tm", false},
        Case{"file.json", false}, Case{"file.jsonx0123456789abcdef.tmp", false},
        Case{"file.txt.0123456789abcdef.tmp", false}}) {
    EXPECT_EQ(IsTemporaryOf(c.name, "file.json"), c.temporary) << c.name;
  }
}

}  // namespace
}  // namespace platform
