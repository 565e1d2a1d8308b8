#include "defaultexport/accepted_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace defaultexport {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

RowKey KeyOf(RowKeys& keys, std::vector<std::string_view> fields) { return keys.Next(fields); }

TEST(RowKeysTest, EqualRecordsAreToldApartByTheirOccurrenceAndFieldsByTheirBounds) {
  RowKeys keys;
  const RowKey first = KeyOf(keys, {"M1", "3/1/2019"});
  const RowKey other = KeyOf(keys, {"M2", "3/1/2019"});
  const RowKey second = KeyOf(keys, {"M1", "3/1/2019"});
  EXPECT_EQ(first.occurrence, 0u);
  EXPECT_EQ(other.occurrence, 0u);
  EXPECT_EQ(second.occurrence, 1u);
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_NE(first.digest, other.digest);
  EXPECT_NE(KeyOf(keys, {"ab", "c"}).digest, KeyOf(keys, {"a", "bc"}).digest);
  EXPECT_NE(KeyOf(keys, {"a", ""}).digest, KeyOf(keys, {"a"}).digest);
  // Another file counts from the start again.
  RowKeys again;
  EXPECT_EQ(KeyOf(again, {"M1", "3/1/2019"}), first);
}

class AcceptedRowsTest : public testing::Test {
 protected:
  AcceptedRowsTest() { fs::create_directory(ws_.Lookup()); }

  std::unique_ptr<AcceptedRows> Open(std::string_view name) {
    auto [rows, err] = AcceptedRows::Open(platform::Env::Default(), ws_, name);
    EXPECT_TRUE(err.ok()) << err.message();
    return std::move(rows);
  }
  fs::path OnlyRecord() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(ws_.AcceptedRows())) found.push_back(entry);
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  testutil::TempDir tmp_;
  workspace::Workspace ws_{tmp_.path()};
  RowKeys keys_;
};

// A file none of whose rows was accepted (every row failed, or a check
// walked it) leaves no record, not even the folder.
TEST_F(AcceptedRowsTest, NothingIsWrittenBeforeTheFirstAcceptedRow) {
  auto rows = Open("a.csv");
  ASSERT_TRUE(rows->Write().ok());
  ASSERT_TRUE(rows->Commit().ok());
  EXPECT_FALSE(fs::exists(ws_.AcceptedRows()));
}

TEST_F(AcceptedRowsTest, WhatWasCommittedIsThereForTheNextRunUntilTheFileIsArchived) {
  const RowKey a = KeyOf(keys_, {"M1", "x"});
  const RowKey b = KeyOf(keys_, {"M1", "x"});
  const RowKey c = KeyOf(keys_, {"M2", "x"});
  {
    auto rows = Open("a\nname.csv");
    rows->Add(a);
    rows->Add(c);
    ASSERT_TRUE(rows->Commit().ok());
    rows->Add(b);  // never committed: the run stopped
  }
  auto rows = Open("a\nname.csv");
  EXPECT_TRUE(rows->Has(a));
  EXPECT_FALSE(rows->Has(b));
  EXPECT_TRUE(rows->Has(c));
  EXPECT_FALSE(Open("other.csv")->Has(a));
  EXPECT_EQ(ReadFileOrDie(OnlyRecord()).substr(0, 30), "# accepted rows of a?name.csv\n");

  ASSERT_TRUE(rows->Remove().ok());
  EXPECT_FALSE(Open("a\nname.csv")->Has(a));
  EXPECT_TRUE(rows->Remove().ok());
}

TEST_F(AcceptedRowsTest, ALineCutShortByAStopIsNeverTakenForAnotherRow) {
  const RowKey a = KeyOf(keys_, {"M1"});
  RowKey big = KeyOf(keys_, {"M2"});
  big.occurrence = 0x12;
  RowKey small = big;
  small.occurrence = 0x1;
  {
    auto rows = Open("a.csv");
    rows->Add(a);
    rows->Add(big);
    ASSERT_TRUE(rows->Commit().ok());
  }
  // The stop came in the middle of the last line: "... 00000012" lost its
  // last digit, which leaves the line "... 0000001".
  const fs::path record = OnlyRecord();
  std::string text = ReadFileOrDie(record);
  text.resize(text.size() - 2);
  WriteFileOrDie(record, text);

  auto rows = Open("a.csv");
  EXPECT_TRUE(rows->Has(a));
  EXPECT_FALSE(rows->Has(big));
  EXPECT_FALSE(rows->Has(small));
  rows->Add(big);
  ASSERT_TRUE(rows->Commit().ok());
  rows = Open("a.csv");
  EXPECT_TRUE(rows->Has(big));
  EXPECT_FALSE(rows->Has(small));
  EXPECT_EQ(rows->Size(), 2u);
}

TEST_F(AcceptedRowsTest, ARecordWithALineThisProgramNeverWritesIsRefused) {
  {
    auto rows = Open("a.csv");
    rows->Add(KeyOf(keys_, {"M1"}));
    ASSERT_TRUE(rows->Commit().ok());
  }
  const fs::path record = OnlyRecord();
  for (const char* line : {"zz\n", "0123456789abcdef0123456789abcdef 000000001\n",
                           "0123456789ABCDEF0123456789ABCDEF 00000001\n"}) {
    SCOPED_TRACE(line);
    WriteFileOrDie(record, std::string("# accepted rows of a.csv\n") + line);
    auto [rows, err] = AcceptedRows::Open(platform::Env::Default(), ws_, "a.csv");
    EXPECT_EQ(err.kind(), base::ErrorKind::kCorruption);
    EXPECT_NE(err.message().find(" line 2: "), std::string::npos) << err.message();
  }
}

TEST_F(AcceptedRowsTest, TheIdempotencyKeyIsTheSameInEveryRunAndDiffersByFileAndOccurrence) {
  const RowKey first = KeyOf(keys_, {"M1"});
  const RowKey second = KeyOf(keys_, {"M1"});
  const std::string key = Open("a.csv")->IdempotencyKey(first);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Open("a.csv")->IdempotencyKey(first), key);
  EXPECT_NE(Open("a.csv")->IdempotencyKey(second), key);
  EXPECT_NE(Open("b.csv")->IdempotencyKey(first), key);
}

}  // namespace
}  // namespace defaultexport
