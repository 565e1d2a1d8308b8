#include "runlog/log_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/env.h"
#include "testutil/failing_file.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_writer.h"

namespace runlog {
namespace {

namespace fs = std::filesystem;

using testutil::Names;

const std::vector<std::string> kFourColumns = {"Filename", "Row #", "Description", "Data"};

TEST(LogTableTest, FormatsHeaderAndRowsWithTheirOwnFields) {
  LogTable table;
  table.Header = kFourColumns;
  table.Details = {{"a.csv", "2", "missing record_id"},
                   {"b.csv", "", "post failed: 400", "{\"id\":\"1,2\"}\nnext"},
                   {" lead", "\\.", "x\r"},
                   {}};
  EXPECT_EQ(FormatTable(table),
            "Filename,Row #,Description,Data\n"
            "a.csv,2,missing record_id\n"
            "b.csv,,post failed: 400,\"{\"\"id\"\":\"\"1,2\"\"}\nnext\"\n"
            "\" lead\",\"\\.\",\"x\r\"\n"
            "\n");
}

// A field may carry text from outside (a server's message, the system's
// words in its code page, a file name): the file stays UTF-8, with each byte
// that is not written as an escape and nothing after it lost, whether the
// rows waited in memory or in a file.
TEST(LogTableTest, BytesThatAreNotUtf8AreWrittenAsEscapes) {
  const std::vector<std::string> row = {"caf\xE9.csv", "2",
                                        "Connexion refus\xE9"
                                        "e, \"h\xC3\",\xE2\x82",
                                        "h\xC3\xB4te \xE2\x82\xAC \xF0\x9F\x98\x80"};
  const std::string want =
      "Filename,Row #,Description,Data\n"
      "caf\\xE9.csv,2,\"Connexion refus\\xE9e, \"\"h\\xC3\"\",\\xE2\\x82\","
      "h\xC3\xB4te \xE2\x82\xAC \xF0\x9F\x98\x80\n";
  LogTables tables;
  AddTable(&tables, "read_errors", kFourColumns);
  AddRow(&tables, "read_errors", row);
  EXPECT_EQ(FormatTable(tables["read_errors"]), want);

  testutil::TempDir tmp;
  const SpillPlace place{platform::Env::Default(), tmp.path()};
  AddTable(&tables, "read_errors", kFourColumns);
  const std::string row_want = want.substr(want.find('\n') + 1);
  // The first row goes to the file with the padding; the last stays in
  // memory.
  AddRow(&tables, "read_errors", row, place);
  std::string spilled_want = "Filename,Row #,Description,Data\n" + row_want;
  const std::string padding(1000, 'p');
  for (int i = 0; i < 2000; ++i) {
    AddRow(&tables, "read_errors", {padding}, place);
    spilled_want += padding + "\n";
  }
  ASSERT_NE(tables["read_errors"].spill, nullptr);
  AddRow(&tables, "read_errors", row, place);
  ASSERT_FALSE(tables["read_errors"].Details.empty());
  spilled_want += row_want;
  ASSERT_TRUE(WriteTables(platform::Env::Default(), tmp / "run", tables).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "run" / "read_errors.csv"), spilled_want);
}

TEST(LogTableTest, AddTableReplacesRowsAndAddRowKeepsOrder) {
  LogTables tables;
  AddTable(&tables, "read_errors", {"Description", "Data"});
  AddRow(&tables, "read_errors", {"old"});
  AddTable(&tables, "read_errors", {"Description", "Data"});
  EXPECT_FALSE(AnyHasRows(tables));
  AddRow(&tables, "read_errors", {"first"});
  AddRow(&tables, "read_errors", {"second"});
  EXPECT_TRUE(AnyHasRows(tables));
  EXPECT_EQ(FormatTable(tables["read_errors"]), "Description,Data\nfirst\nsecond\n");

  AddRow(&tables, "never_registered", {"kept"});
  EXPECT_EQ(FormatTable(tables["never_registered"]), "\nkept\n");
}

TEST(WriteTablesTest, WritesOnlyTablesWithRows) {
  testutil::TempDir tmp;
  LogTables tables;
  AddTable(&tables, "read_errors", kFourColumns);
  AddTable(&tables, "successes", kFourColumns);
  AddTable(&tables, "transmit_errors", kFourColumns);
  AddRow(&tables, "read_errors", {"a.csv", "1", "bad, \"quoted\" text"});

  ASSERT_TRUE(WriteTables(platform::Env::Default(), tmp / "run", tables).ok());
  EXPECT_EQ(Names(tmp / "run"), std::set<std::string>{"read_errors.csv"});
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "run" / "read_errors.csv"),
            "Filename,Row #,Description,Data\na.csv,1,\"bad, \"\"quoted\"\" text\"\n");

  // Without rows only the directory appears.
  ASSERT_TRUE(WriteTables(platform::Env::Default(), tmp / "empty", LogTables{}).ok());
  EXPECT_TRUE(Names(tmp / "empty").empty());
}

TEST(WriteTablesTest, DirectoryThatCannotBeCreatedIsAnError) {
  testutil::TempDir tmp;
  LogTables tables;
  AddTable(&tables, "read_errors", {"Description", "Data"});
  AddRow(&tables, "read_errors", {"x"});

  base::Error missing_parent = WriteTables(platform::Env::Default(), tmp / "no" / "run", tables);
  EXPECT_EQ(missing_parent.kind(), base::ErrorKind::kNotFound);

  fs::create_directory(tmp / "run");
  base::Error exists = WriteTables(platform::Env::Default(), tmp / "run", tables);
  EXPECT_FALSE(exists.ok());
  EXPECT_TRUE(Names(tmp / "run").empty());
}

TEST(WriteTablesTest, StopsAtFileThatCannotBeCreated) {
  testutil::TempDir tmp;
  LogTables tables;
  for (const char* name : {"a", "b/c", "d"}) {
    AddTable(&tables, name, {"Description"});
    AddRow(&tables, name, {"row"});
  }
  base::Error err = WriteTables(platform::Env::Default(), tmp / "run", tables);
  EXPECT_FALSE(err.ok());
  const std::string file = (std::filesystem::path("b") / "c.csv").make_preferred().string();
  EXPECT_NE(err.message().find(file), std::string::npos) << err.message();
  EXPECT_EQ(Names(tmp / "run"), std::set<std::string>{"a.csv"});
}

TEST(SpillTest, LargeTablesWaitInAFileAndAreWrittenWhole) {
  testutil::TempDir tmp;
  const SpillPlace place{platform::Env::Default(), tmp.path()};
  LogTables tables;
  AddTable(&tables, "successes", kFourColumns);
  AddTable(&tables, "read_errors", kFourColumns);
  std::string want = "Filename,Row #,Description,Data\n";
  const std::string data(1000, 'd');
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> row = {"a.csv", std::to_string(i), "", "{\"n\":" + data + "}"};
    textformat::AppendCsvRecord(&want, row);
    AddRow(&tables, "successes", row, place);
  }
  AddRow(&tables, "read_errors", {"a.csv", "1", "small"}, place);
  // At most the limit and one row stay in memory; the rest wait in a file.
  EXPECT_LE(tables["successes"].held_bytes, kHeldBytesLimit + 2000);
  EXPECT_NE(tables["successes"].spill, nullptr);

  ASSERT_TRUE(WriteTables(platform::Env::Default(), tmp / "run", tables).ok());
  EXPECT_EQ(Names(tmp / "run"), (std::set<std::string>{"read_errors.csv", "successes.csv"}));
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "run" / "successes.csv"), want);

  // Registering a table anew, as the next run does, leaves the written file
  // alone and drops rows still waiting.
  AddTable(&tables, "successes", kFourColumns);
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"run"});
  for (int i = 0; i < 2000; ++i) AddRow(&tables, "successes", {data}, place);
  EXPECT_NE(tables["successes"].spill, nullptr);
  AddTable(&tables, "successes", kFourColumns);
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"run"});
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "run" / "successes.csv"), want);
}

// A run that ends through an error exit or a crash writes no logs; the rows
// that waited in a file must not stay behind as a file nobody removes.
TEST(SpillDeathTest, ARunThatDiesLeavesNothingBehind) {
  testutil::TempDir tmp;
  const SpillPlace place{platform::Env::Default(), tmp.path()};
  EXPECT_EXIT(
      {
        LogTables tables;
        AddTable(&tables, "successes", kFourColumns);
        for (int i = 0; i < 3000; ++i)
          AddRow(&tables, "successes", {std::string(1000, 'd')}, place);
        if (tables["successes"].spill == nullptr) std::_Exit(1);
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_TRUE(Names(tmp.path()).empty());
}

TEST(SpillTest, WithNowhereToWaitRowsStayInMemoryAndAreAllWritten) {
  testutil::TempDir tmp;
  LogTables tables;
  AddTable(&tables, "read_errors", kFourColumns);
  std::string want = "Filename,Row #,Description,Data\n";
  for (int i = 0; i < 20000; ++i) {
    const std::vector<std::string> row = {"a.csv", std::to_string(i), "Row formatting error"};
    textformat::AppendCsvRecord(&want, row);
    AddRow(&tables, "read_errors", row, {platform::Env::Default(), tmp / "missing"});
  }
  EXPECT_FALSE(tables["read_errors"].spill_failure.ok());
  ASSERT_TRUE(WriteTables(platform::Env::Default(), tmp / "run", tables).ok());
  EXPECT_EQ(testutil::ReadFileOrDie(tmp / "run" / "read_errors.csv"), want);
}

TEST(WriteTablesTest, WriteFailureIsAnError) {
  testutil::TempDir tmp;
  testutil::FullDiskEnv env;
  LogTables tables;
  AddTable(&tables, "read_errors", {"Description"});
  AddRow(&tables, "read_errors", {"row"});
  EXPECT_EQ(WriteTables(&env, tmp / "run", tables).message(), "write: No space left on device");
}

}  // namespace
}  // namespace runlog
