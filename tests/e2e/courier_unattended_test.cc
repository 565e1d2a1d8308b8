// courier run by a scheduler: -send and -copy run one pipeline without the
// menu and tell the outcome by the exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/courier_site.h"
#include "e2e/run_program.h"
#include "e2e/terminal.h"
#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testutil::Names;
using testutil::WriteFileOrDie;

class CourierUnattendedTest : public e2e::CourierSite {
 protected:
  void SetUp() override {
    MakeFolders({"lookup", "outgoing", "outgoing_copied_kelvane_ids", "archive", "logs"});
  }
};

// Every file archived: status 0; a file that failed: status 3, its rows in
// the logs. The menu is never shown, and what waits on standard input is
// never read as an entry.
TEST_F(CourierUnattendedTest, EachFlagRunsItsPipelineAndTheStatusTellsWhetherAFileFailed) {
  testutil::Loopback<> server([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.body.find("refuse") == std::string::npos ? 201 : 400;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") + R"(","csv":{"delimiter":","}})");
  struct Case {
    const char* flag;
    const char* row;  // the second row of the one input file
    int status;
    const char* first_line;
    const char* last_line;
    const char* log;  // the log table that holds the second row
  };
  const Case cases[] = {
      {"-send", "M2,3/1/2019,ok", 0, "Sending...", "Data sent, check logs", "successes"},
      {"-send", "M2,3/1/2019,refuse", 3, "Sending...", "Data sent, check logs", "transmit_errors"},
      {"-copy", "M2,3/1/2019,ok", 0, "Processing...", "CSVs copied, check outgoing directory", ""},
      {"--copy", "M2,3/1/3019,ok", 3, "Processing...", "CSVs copied, check outgoing directory",
       "read_errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.row);
    fs::remove_all(dir_ / "logs");
    fs::create_directory(dir_ / "logs");
    WriteFileOrDie(dir_ / "outgoing/v.csv",
                   "record_id,visit_date,note\nM1,3/1/2019,ok\n" + std::string(c.row) + "\n");
    e2e::RunResult r = Run(e2e::Typed({"4", "MRN-TYPED", "back", "back"}), {c.flag});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(std::string(c.first_line) + "\n(.*\n)*Run summary: 1 files seen, " +
                          (c.status == 0 ? "1 archived, 0 failed" : "0 archived, 1 failed") +
                          "; .*\n" + c.last_line + "\n")))
        << r.out;
    EXPECT_EQ(Saved().count("MRN-TYPED"), 0u);
    if (*c.log != '\0') {
      EXPECT_NE(Log(c.log).find("v.csv,3,"), std::string::npos) << Log(c.log);
    }
    EXPECT_EQ(Names(dir_ / "outgoing").count("v.csv"), c.status == 0 ? 0u : 1u);
    for (const std::string& name : Names(dir_ / "archive")) fs::remove(dir_ / "archive" / name);
  }
}

// Linux only: a Windows console's line is drawn by Wine in escape sequences
// of its own. On a pipe nothing of it appears: the other tests compare
// everything printed.
TEST_F(CourierUnattendedTest, ALongRunShowsItsProgressOnATerminal) {
  if (e2e::WindowsPrograms()) GTEST_SKIP() << "the progress line's bytes are Linux's";
  testutil::Loopback<> server([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 201;
  });
  WriteConfig(R"({"endpoint":")" + server.Url("/records") +
              R"(","maxPostsInFlight":1,"csv":{"delimiter":","}})");
  std::string input = "record_id,visit_date\n";
  for (int row = 0; row < 100; ++row) input += "M" + std::to_string(row) + ",3/1/2019\n";
  WriteFileOrDie(dir_ / "outgoing/v.csv", input);
  e2e::Terminal run(e2e::CourierPath(), {"-send"}, dir_.path());
  e2e::RunResult end = run.Wait();
  EXPECT_EQ(end.exit_status, 0) << run.shown();
  const std::string& raw = run.raw();
  EXPECT_TRUE(
      std::regex_search(raw, std::regex("\rv\\.csv: [0-9]+ rows, [0-9]+ rows/s, 100% read")))
      << raw;
  // The line is blanked out before the next line printed.
  EXPECT_TRUE(std::regex_search(raw, std::regex("read\r +\r201 :  \r?\n"))) << raw;
  EXPECT_NE(raw.find("Data sent, check logs"), std::string::npos) << raw;
}

// Flags that do not go together are refused before anything is touched.
TEST_F(CourierUnattendedTest, SendAndCopyTogetherAreRefusedBeforeAnythingIsTouched) {
  WriteConfig(R"({"endpoint":"http://127.0.0.1:9/"})");
  WriteFileOrDie(dir_ / "outgoing/v.csv", "record_id,visit_date\nM1,3/1/2019\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-send", "-copy"}, {"-copy", "-send=true"}, {"-sendd"}}) {
    e2e::RunResult r = Run("", args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("-send"), std::string::npos) << r.err;
    EXPECT_TRUE(Names(dir_ / "lookup").empty());
    EXPECT_TRUE(Names(dir_ / "logs").empty());
  }
}

}  // namespace
