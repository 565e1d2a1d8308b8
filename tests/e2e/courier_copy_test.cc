// Menu option 5 as an operator runs it: the copies with Kelvane IDs, the
// console, the run's log, and which inputs move to archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

using e2e::kLogHeader;

namespace fs = std::filesystem;
using testutil::Names;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

// The tests call Copy() first and only then read Stamp(), Saved() and the folders: the run's stamp
// is part of the names of its copies, archived inputs and log folder.
class CourierCopyTest : public e2e::CourierSite {
 protected:
  void SetUp() override {
    // The single delimiter setting ";," covers both directions: the inputs below are split at ';'
    // and the copies are joined with ','. The column map's keys are in lower case while visits.csv
    // writes MRN, Visit Date and DOB, so the expected headers rely on a match that ignores case.
    SetUpSite(R"({"endpoint":"http://127.0.0.1:9/","csv":{"delimiter":";,"},)"
              R"("multiSelectSeparator":{"delimiter":"|"},)"
              R"("columnMaps":{"mrn":"record_id","visit date":"visit_date","dob":"patient_age"}})",
              {"lookup", "outgoing", "outgoing_copied_kelvane_ids", "archive", "logs"});
  }

  // Runs option 5 once; returns what it printed between its announcements.
  std::string Copy() { return RunPipeline(e2e::kCopyScreens); }
};

TEST_F(CourierCopyTest, CopiesEveryFileAndReportsEveryOutcome) {
  // The numbers at the right are the row numbers the log gives. The header is row 1 and the blank
  // line takes no number, so A3 is row 5 although it stands on the sixth line. A6 is short by one
  // field, five against the header's six, and that makes it a formatting error and not an empty
  // age.
  WriteFileOrDie(dir_ / "outgoing/visits.csv",
                 "MRN;name;Name;name;Visit Date;DOB\n"
                 "A1;Ann;N; Lee ;3/1/2019;5/15/1980\n"  // 2: valid, the age computed
                 "   ;x;;;3/1/2019;42\n"                // 3
                 "A2;;;;;42\n"                          // 4
                 "\n"                                   // a blank line is no record
                 "A3;;;;2019-03-01;42\n"                // 5
                 "A4;;;;12/31/2999;42\n"                // 6
                 "A5;;;;3/1/2019;\n"                    // 7: an empty age fails here
                 "A6;;;;3/1/2019\n"                     // 8
                 "A7\xff;;;;3/1/2019;42\n"              // 9
                 "A1;\"two\nlines\";;;3/1/2019;+042");  // 10: no final line feed
  WriteFileOrDie(dir_ / "outgoing/clean.csv", "record_id;visit_date;patient_age\nB1;1/2/2020;7\n");
  // A file with a header and no rows counts as a success: it gets a copy of its header and moves
  // to archive.
  WriteFileOrDie(dir_ / "outgoing/header_only.csv", "record_id;visit_date\n");
  WriteFileOrDie(dir_ / "outgoing/no_id.csv", "name;visit_date\nx;1/1/2020\n");
  WriteFileOrDie(dir_ / "outgoing/empty.csv", "");
  // A folder whose name ends in .csv is still listed as an input, so it counts among the files
  // seen and the files failed.
  fs::create_directory(dir_ / "outgoing/folder.csv");
  // A link to nothing is a POSIX case: Wine does not list it. A folder opens
  // for reading on Linux, and its first read fails; Windows refuses to open
  // it as a file.
  const bool posix = !e2e::WindowsPrograms();
  if (posix) fs::create_symlink(dir_ / "nowhere.csv", dir_ / "outgoing/dangling.csv");
  // Neither this file nor notes.txt is picked up: the ending must be .csv in lower case. They
  // appear in no count and no message, and are still in outgoing at the end.
  WriteFileOrDie(dir_ / "outgoing/UPPER.CSV", "record_id;visit_date\nC1;1/1/2020\n");
  WriteFileOrDie(dir_ / "outgoing/notes.txt", "record_id;visit_date\nC2;1/1/2020\n");

  // Messages come in the order of the file names, and clean.csv and header_only.csv print nothing.
  // The seven bad rows of visits.csv add one to the failed files, which with dangling, empty,
  // folder and no_id makes 5, or 4 without the link.
  EXPECT_EQ(Copy(), std::string(posix ? "Error when opening file dangling.csv\n" : "") +
                        "The file is empty empty.csv\n" +
                        (posix ? "Header row formatting error folder.csv\n"
                               : "Error when opening file folder.csv\n") +
                        "Missing column 'record_id' no_id.csv\n"
                        "Missing 'record_id' visits.csv\n"
                        "Missing 'visit_date' visits.csv\n"
                        "The visit date is not in the proper format of MM/DD/YYYY visits.csv\n"
                        "The visit date is after the current date visits.csv\n"
                        "The DOB is not in the proper format of MM/DD/YYYY visits.csv\n"
                        "Row formatting error visits.csv\n"
                        "The record_id is not valid UTF-8 visits.csv\n"
                        "An Error occurred while processing the file, check logs\n" +
                        (posix ? "Number of failed files: 5\n" : "Number of failed files: 4\n"));

  const std::string stamp = Stamp();
  const std::map<std::string, std::string> ids = Saved();
  // Only valid rows made pairs; a record number met twice has one ID.
  ASSERT_EQ(ids.size(), 2u);
  const std::string a1 = ids.at("A1"), b1 = ids.at("B1");

  const fs::path copies = dir_ / "outgoing_copied_kelvane_ids";
  // visits.csv gets a copy in spite of its bad rows, while a file that fails as a whole gets none.
  // The exact set also shows that no name ending in .partial, under which a copy is first opened,
  // is left behind.
  EXPECT_EQ(Names(copies), (std::set<std::string>{"clean.csv." + stamp + ".csv",
                                                  "header_only.csv." + stamp + ".csv",
                                                  "visits.csv." + stamp + ".csv"}));
  // The two columns called name become one, their trimmed values joined as Ann|Lee, while Name
  // differs in case and stays apart. In the last row the second name is empty, so no separator is
  // added. Each of the bad rows 3 to 9 leaves an empty line, seven in all, which keeps row 10 in
  // tenth place. The age +042 is copied as typed.
  EXPECT_EQ(ReadFileOrDie(copies / ("visits.csv." + stamp + ".csv")),
            "record_id,name,Name,visit_date,patient_age\n" + a1 + ",Ann|Lee,N,3/1/2019,39\n" +
                "\n\n\n\n\n\n\n" + a1 + ",\"two\nlines\",,3/1/2019,+042\n");
  EXPECT_EQ(ReadFileOrDie(copies / ("clean.csv." + stamp + ".csv")),
            "record_id,visit_date,patient_age\n" + b1 + ",1/2/2020,7\n");
  EXPECT_EQ(ReadFileOrDie(copies / ("header_only.csv." + stamp + ".csv")),
            "record_id,visit_date\n");

  EXPECT_EQ(Names(dir_ / "logs" / stamp),
            (std::set<std::string>{"read_errors.csv", "summary.csv"}));
  // The run's figures, as the logs and the copies count them: 3 rows copied
  // (visits.csv rows 2 and 10, clean.csv row 2), the 7 rows of read_errors
  // that name a row, the IDs of A1 and B1.
  const std::string files =
      posix ? "7 files seen, 2 archived, 5 failed" : "6 files seen, 2 archived, 4 failed";
  // Only the start is compared, here and in summary.csv, because the time the run took follows the
  // counts and differs between runs.
  EXPECT_THAT(summary_line_, testing::StartsWith("Run summary: " + files +
                                                 "; 3 rows copied, 7 failed; 2 new Kelvane IDs; "));
  EXPECT_THAT(ReadFileOrDie(dir_ / "logs" / stamp / "summary.csv"),
              testing::StartsWith("Files seen,Files archived,Files failed,Rows copied,Rows failed,"
                                  "New Kelvane IDs,Seconds\n" +
                                  std::string(posix ? "7,2,5" : "6,2,4") + ",3,7,2,"));
  // A failure of the whole file leaves the row field empty; a bad row gives its number, which the
  // console does not. The wording of the two outputs also differs in places, so each is written
  // out in full.
  EXPECT_EQ(
      ReadFileOrDie(dir_ / "logs" / stamp / "read_errors.csv"),
      kLogHeader + (posix ? "dangling.csv,,Open file error\n" : "") + "empty.csv,,File is empty\n" +
          (posix ? "folder.csv,,Header formatting error\n" : "folder.csv,,Open file error\n") +
          "no_id.csv,,Missing column 'record_id'\n"
          "visits.csv,3,Missing 'record_id'\n"
          "visits.csv,4,Missing 'visit_date'\n"
          "visits.csv,5,The visit date is not in the proper format of MM/DD/YYYY\n"
          "visits.csv,6,The visit date is after the current date.\n"
          "visits.csv,7,The DOB is not in the proper format of MM/DD/YYYY\n"
          "visits.csv,8,Row formatting error\n"
          "visits.csv,9,The record_id is not valid UTF-8\n");

  // The stamp goes in front of an archived name, but behind the name of a copy. visits.csv stays
  // in outgoing although two of its rows were copied, since one bad row is enough to keep a file
  // back.
  EXPECT_EQ(Names(dir_ / "archive"),
            (std::set<std::string>{stamp + ".clean.csv", stamp + ".header_only.csv"}));
  std::set<std::string> left = {"UPPER.CSV", "empty.csv", "folder.csv",
                                "no_id.csv", "notes.txt", "visits.csv"};
  if (posix) left.insert("dangling.csv");
  EXPECT_EQ(Names(dir_ / "outgoing"), left);
}

TEST_F(CourierCopyTest, WithoutTheCopyFolderEveryFileFailsWithTheErrorText) {
  // SetUp made this folder; with it gone, the copy cannot be opened for writing.
  fs::remove(dir_ / "outgoing_copied_kelvane_ids");
  WriteFileOrDie(dir_ / "outgoing/a.csv", "record_id;visit_date\nA1;3/1/2019\n");
  EXPECT_EQ(Copy(),
            "Error when creating copy of file a.csv\n"
            "Number of failed files: 1\n");
  const std::string stamp = Stamp();
  // The log row has a further field with the system's own error text, while the console shows only
  // the general message.
  EXPECT_EQ(ReadFileOrDie(dir_ / "logs" / stamp / "read_errors.csv"),
            kLogHeader + "a.csv,,File create error,open " +
                e2e::ShownPath("outgoing_copied_kelvane_ids/a.csv." + stamp + ".csv.partial") +
                ": No such file or directory\n");
  EXPECT_EQ(Names(dir_ / "outgoing"), std::set<std::string>{"a.csv"});
  // A1 is on a valid row, yet a file whose copy cannot be created leaves no new pair behind.
  EXPECT_TRUE(Saved().empty());
}

}  // namespace
