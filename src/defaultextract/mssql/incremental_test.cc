/*
 * Checks the state text, the rule for saving and the gathering of the largest value. The text and
 * largest-value tests work on strings alone; the save tests share a fixture that keeps its files
 * in a temporary folder and can make a step of the save fail. Within a save test the order of the
 * calls matters, since each save is weighed against what the one before left in the file.
 */
#include "defaultextract/mssql/incremental.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testutil/fault_env.h"
#include "testutil/temp_dir.h"

namespace defaultextract::mssql {
namespace {

namespace fs = std::filesystem;
using sqlserver::ParameterType;

// The values sit at edges of their types, such as the smallest 64-bit integer, a leap day and the
// year 1. The last one puts a backslash and the letter n beside a real line feed, which come back
// as different things only if the backslash is escaped too.
TEST(IncrementalStateTest, TextRoundTripsEveryTypeAndByte) {
  const SavedSince kValues[] = {
      {"visit_id", ParameterType::kBigint, "-9223372036854775808"},
      {"at", ParameterType::kDatetime, "2024-02-29T23:59:59.997Z"},
      {"day", ParameterType::kDatetime2, "0001-01-01T13:45:30.1234567Z"},
      {"stamp", ParameterType::kDatetimeOffset, "2024-03-01T01:30:00.1234567+05:30"},
      {"code \\ \r\n x", ParameterType::kNvarchar, "a\\n\nb\r\xff\x01 \\"},
  };
  for (const SavedSince& since : kValues) {
    SCOPED_TRACE(since.column);
    const std::string text = SinceStateText(since);
    base::Result<SavedSince> back = ParseSinceState(text);
    ASSERT_TRUE(back.err.ok()) << back.err.message();
    EXPECT_EQ(back.value.column, since.column);
    EXPECT_EQ(back.value.type, since.type);
    EXPECT_EQ(back.value.value, since.value);
    // One field a line, whatever the bytes of the value.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  }
  // A round trip would still pass if writer and parser changed together; the literal text pins the
  // format that files already saved are in.
  EXPECT_EQ(SinceStateText({"visit_id", ParameterType::kBigint, "1234"}),
            "harvester incremental state 1\ncolumn visit_id\ntype bigint\nvalue 1234\n");
}

// The texts fail at different points, such as the header's number, the order of the fields or an
// empty value. The a\\tb in the source is a backslash and a t, an escape the parser does not know,
// and not a tab.
TEST(IncrementalStateTest, DamagedTextIsRefused) {
  const char* const kTexts[] = {
      "",
      "harvester incremental state 2\ncolumn id\ntype bigint\nvalue 1\n",
      "harvester incremental state 1\ncolumn id\ntype bigint\nvalue 1",  // cut short
      "harvester incremental state 1\ncolumn id\ntype bigint\n",
      "harvester incremental state 1\ncolumn id\ntype integer\nvalue 1\n",
      "harvester incremental state 1\ncolumn id\ntype bigint\nvalue one\n",
      "harvester incremental state 1\ncolumn id\ntype datetime2\nvalue 2024-01-01\n",
      "harvester incremental state 1\ncolumn id\ntype nvarchar\nvalue a\\tb\n",
      "harvester incremental state 1\ncolumn id\ntype nvarchar\nvalue \n",
      "harvester incremental state 1\ncolumn \ntype bigint\nvalue 1\n",
      "harvester incremental state 1\ntype bigint\ncolumn id\nvalue 1\n",
      "harvester incremental state 1\ncolumn id\ntype bigint\nvalue 1\nvalue 2\n",
  };
  for (const char* text : kTexts) {
    base::Result<SavedSince> parsed = ParseSinceState(text);
    EXPECT_EQ(parsed.err.kind(), base::ErrorKind::kMalformed) << text;
  }
}

class IncrementalSaveTest : public testing::Test {
 protected:
  base::Result<SavedSince> Save(const SavedSince& since) {
    return SaveSinceState(&env_, path_, lock_, since);
  }
  std::optional<SavedSince> Read() {
    base::Result<std::optional<SavedSince>> read = ReadSinceState(&env_, path_);
    // An EXPECT, as gtest's ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_TRUE(read.err.ok()) << read.err.message();
    return read.value;
  }

  // Declared before path_ and lock_, which are built from it: members are initialized in the order
  // of their declaration.
  testutil::TempDir tmp_;
  testutil::FaultEnv env_;
  fs::path path_ = tmp_ / "incremental.txt";
  fs::path lock_ = tmp_ / "incremental.lock";
};

// A save never moves the value backwards: two runs that end in either
// order leave the larger value, compared by the column's type.
TEST_F(IncrementalSaveTest, NeverBackwards) {
  EXPECT_FALSE(Read().has_value());
  base::Result<SavedSince> first = Save({"id", ParameterType::kBigint, "10"});
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_EQ(first.value.value, "10");
  // 9 sorts after 10 as text, not as a number.
  base::Result<SavedSince> older = Save({"id", ParameterType::kBigint, "9"});
  ASSERT_TRUE(older.err.ok()) << older.err.message();
  // The save succeeds although 9 is not written: what it returns is the value in the file.
  EXPECT_EQ(older.value.value, "10");
  EXPECT_EQ(Read()->value, "10");
  base::Result<SavedSince> newer = Save({"id", ParameterType::kBigint, "11"});
  EXPECT_EQ(newer.value.value, "11");
  EXPECT_EQ(Read()->value, "11");
  // A column whose type changed: the new value is taken as it is.
  base::Result<SavedSince> retyped = Save({"id", ParameterType::kNvarchar, "A1"});
  ASSERT_TRUE(retyped.err.ok()) << retyped.err.message();
  EXPECT_EQ(Read()->type, ParameterType::kNvarchar);
  EXPECT_TRUE(fs::exists(lock_));
}

TEST_F(IncrementalSaveTest, AnotherColumnOrADamagedFileIsKept) {
  ASSERT_TRUE(Save({"id", ParameterType::kBigint, "10"}).err.ok());
  base::Result<SavedSince> other = Save({"visit_id", ParameterType::kBigint, "20"});
  EXPECT_EQ(other.err.kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_NE(other.err.message().find("follows the column \"id\", not \"visit_id\""),
            std::string::npos)
      << other.err.message();
  EXPECT_EQ(Read()->value, "10");

  testutil::WriteFileOrDie(path_, "harvester incremental state 1\ncolumn id\n");
  base::Result<SavedSince> over_damage = Save({"id", ParameterType::kBigint, "30"});
  EXPECT_EQ(over_damage.err.kind(), base::ErrorKind::kMalformed);
  EXPECT_NE(over_damage.err.message().find("incremental.txt is damaged"), std::string::npos)
      << over_damage.err.message();
  // Compared as bytes, since Read() would itself fail on the damaged text.
  EXPECT_EQ(testutil::ReadFileOrDie(path_), "harvester incremental state 1\ncolumn id\n");
}

// A save that fails at any step up to the rename leaves the old value whole,
// and no temporary file.
TEST_F(IncrementalSaveTest, FailedSaveLeavesTheOldValue) {
  // Saved before a fault is set, so that there is an old value to keep.
  ASSERT_TRUE(Save({"id", ParameterType::kBigint, "10"}).err.ok());
  env_.target_name = "incremental.txt";
  for (auto fault : {testutil::FaultEnv::Fault::kWriteHalfway, testutil::FaultEnv::Fault::kSync,
                     testutil::FaultEnv::Fault::kRename}) {
    env_.fault = fault;
    // 11 lies above 10, so the save gets past the comparison and on to the write. With 9 it would
    // return early with no error and never meet the fault.
    EXPECT_FALSE(Save({"id", ParameterType::kBigint, "11"}).err.ok());
    EXPECT_EQ(testutil::ReadFileOrDie(path_), SinceStateText({"id", ParameterType::kBigint, "10"}));
    // A temporary file left behind would show as a third name.
    EXPECT_EQ(testutil::Names(tmp_.path()),
              (std::set<std::string>{"incremental.lock", "incremental.txt"}));
  }
}

TEST(IncrementalLargestValueTest, ComparesByTheColumnsType) {
  struct Case {
    ParameterType type;
    std::vector<const char*> values;
    const char* want;  // nullptr: none
  };
  // Some wanted values differ from what comparing plain text would pick: "9" sorts above "10" as
  // text, and the offset text with the latest written date is not the latest instant. For nvarchar
  // "a" lies above "B", which an order that ignores case would reverse.
  const Case kCases[] = {
      {ParameterType::kBigint, {"9", "10", "-11", "2"}, "10"},
      {ParameterType::kDatetime,
       {"2024-02-29T23:59:59.997Z", "2024-03-01T00:00:00Z", "2023-12-31T00:00:00Z"},
       "2024-03-01T00:00:00Z"},
      {ParameterType::kDatetimeOffset,
       // 20:00, 19:59 and 20:01 in UTC
       {"2024-03-01T01:30:00+05:30", "2024-02-29T20:30:00+00:31", "2024-02-29T19:59:00-00:02"},
       "2024-02-29T19:59:00-00:02"},
      {ParameterType::kNvarchar, {"B", "a", "", "A"}, "a"},
      {ParameterType::kNvarchar, {""}, nullptr},
      {ParameterType::kBigint, {}, nullptr},
  };
  for (const Case& c : kCases) {
    LargestValue largest(c.type);
    for (const char* v : c.values) ASSERT_TRUE(largest.Offer(v).ok()) << v;
    if (c.want == nullptr) {
      EXPECT_TRUE(largest.Empty());
    } else {
      ASSERT_FALSE(largest.Empty());
      EXPECT_EQ(largest.Value(), c.want);
    }
  }
  // The first value offered is checked as well, with nothing yet to compare it to.
  LargestValue numbers(ParameterType::kBigint);
  EXPECT_EQ(numbers.Offer("ten").kind(), base::ErrorKind::kMalformed);
}

}  // namespace
}  // namespace defaultextract::mssql
