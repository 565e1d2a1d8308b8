// harvester -check: the query's columns asked of the server over the same
// login a run makes, each with its type and whether harvester can write it,
// the columns courier needs looked for after the configuration's column
// maps, and the answer in the exit status; nothing is extracted, and the
// working directory is left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

constexpr char kPassed[] =
    "Check passed: harvester can write every column, and record_id and visit_date are there.\n";
constexpr char kFailed[] = "Check failed: see the lines above.\n";

std::string Missing(const std::string& name) {
  return "Missing column: " + name +
         ". courier needs it in every file: name a column so in the query, or rename one to it "
         "with columnMaps in config.json\n";
}

// A script of the test server: a result with a record number under another
// name, and one that follows @since.
constexpr char kScript[] = R"({"queries": {
  "SELECT mrn": {"columns": [{"name": "mrn", "type": "varchar", "length": 12},
                             {"name": "visit_date", "type": "date"}],
                 "rows": [["A1", "2024-01-02"]]},
  "SELECT * FROM v WHERE n > @since": {
    "columns": [{"name": "n", "type": "int"}, {"name": "record_id", "type": "nvarchar",
                 "length": 20}, {"name": "visit_date", "type": "datetime2", "scale": 3}],
    "rows": [[1, "A1", "2024-01-02T00:00:00"], [2, "A2", "2024-01-03T00:00:00"]],
    "since": "n"}
}})";

// A site with an extract already waiting in outgoing, and the password in
// pw.txt for -passwordFile.
struct CheckSite : e2e::Site {
  CheckSite() {
    testutil::WriteFileOrDie(dir / "outgoing" / "auto_file.20240101000000.csv",
                             "record_id,visit_date\nA1,01/02/2024\n");
    testutil::WriteFileOrDie(dir / "pw.txt", std::string(e2e::kTdsPassword) + "\n");
    fs::permissions(dir / "pw.txt", fs::perms::owner_read | fs::perms::owner_write);
  }
  // Writes config.json with these "database" members (the user name and a
  // fallback password added) and top-level members, and runs harvester with
  // args, standard input at its end.
  e2e::RunResult Run(const std::string& database, const std::string& top,
                     const std::vector<std::string>& args,
                     const std::string& fallback = e2e::kTdsPassword) const {
    testutil::WriteFileOrDie(dir / "config.json",
                             R"({"database":{)" + database + R"(,"username":")" + e2e::kTdsUser +
                                 R"(","fallbackPassword":")" + fallback + "\"}" + top + "}");
    e2e::RunResult r = e2e::RunProgram(e2e::HarvesterPath(), args, dir.path(), "",
                                       {{"TMPDIR", (dir / "tmp").string()}});
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find(e2e::kTdsPassword), std::string::npos) << *text;
    }
    return r;
  }
  // Nothing written: outgoing holds the one extract as it was, and logs,
  // lookup and the temporary folder are empty.
  void ExpectUntouched() const {
    EXPECT_EQ(testutil::Names(dir / "outgoing"),
              std::set<std::string>{"auto_file.20240101000000.csv"});
    EXPECT_EQ(testutil::ReadFileOrDie(dir / "outgoing" / "auto_file.20240101000000.csv"),
              "record_id,visit_date\nA1,01/02/2024\n");
    EXPECT_TRUE(fs::is_empty(dir / "logs"));
    EXPECT_TRUE(fs::is_empty(dir / "lookup"));
    if (!e2e::UnderWine()) {
      EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
  }
};

class HarvesterCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFileOrDie(server_dir_.path() / "script.json", kScript);
    server_.emplace(
        server_dir_.path(),
        std::vector<std::string>{"--script", (server_dir_.path() / "script.json").string()});
    ASSERT_FALSE(server_->address().empty()) << "no TDS test server";
  }
  // The server sent no row for any query.
  void ExpectNoRowsSent() const {
    const std::string events = server_->Events();
    EXPECT_FALSE(std::regex_search(events, std::regex("rows sent [1-9]"))) << events;
  }
  testutil::TempDir server_dir_;
  std::optional<e2e::TdsServer> server_;
};

TEST_F(HarvesterCheckTest, TheColumnsAndTheirTypesAreListedAndJudged) {
  struct Case {
    const char* name;
    std::string query;
    std::string top;  // more members of the configuration
    int status;
    std::string out;
  };
  const std::string heading = "Columns of the query's result:\n";
  const Case kCases[] = {
      {"the visits", "SELECT visits", "", 0,
       heading +
           "Column 1: record_id, varchar(20)\n"
           "Column 2: visit_date, varchar(10)\n"
           "Column 3: patient_age, varchar(10)\n"
           "Column 4: sex, varchar(1)\n"
           "Column 5: site, varchar(40)\n" +
           kPassed},
      {"no record_id nor visit_date", "generate 3", "", 3,
       heading +
           "Column 1: id, int\n"
           "Column 2: name, nvarchar(50)\n"
           "Column 3: created, datetime\n"
           "Column 4: amount, decimal(18,4)\n"
           "Column 5: score, float\n"
           "Column 6: flag, bit\n"
           "Column 7: counter, bigint\n"
           "Column 8: day, date\n"
           "Column 9: code, varchar(20)\n"
           "Column 10: price, money\n" +
           Missing("record_id") + Missing("visit_date") + kFailed},
      {"a column maps setting renames a column to record_id", "SELECT mrn",
       R"(,"columnMaps":{"mrn":"record_id"})", 0,
       heading +
           "Column 1: mrn, varchar(12), read by courier as record_id\n"
           "Column 2: visit_date, date\n" +
           kPassed},
      {"without the column maps", "SELECT mrn", "", 3,
       heading +
           "Column 1: mrn, varchar(12)\n"
           "Column 2: visit_date, date\n" +
           Missing("record_id") + kFailed},
      {"a type that cannot be written", "SELECT variant",
       R"(,"columnMaps":{"id":"record_id","v":"visit_date"})", 3,
       heading +
           "Column 1: id, int, read by courier as record_id\n"
           "Column 2: v, sql_variant, read by courier as visit_date: harvester cannot write "
           "this type as text\n" +
           kFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckSite site;
    e2e::RunResult r =
        site.Run(e2e::TlsServer(*server_, c.query), c.top, {"-check", "-passwordFile", "pw.txt"});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    site.ExpectUntouched();
  }
  ExpectNoRowsSent();
}

// The operator who types the password gets the same answer, after the
// prompt, and no closing wait.
TEST_F(HarvesterCheckTest, ATypedPasswordChecksAsAPasswordFileDoes) {
  CheckSite site;
  e2e::RunResult r = site.Run(e2e::TlsServer(*server_, "SELECT visits"), "", {"-check"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(kPassed)) << r.out;
  EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
  site.ExpectUntouched();
  ExpectNoRowsSent();
}

// A refused login ends the check as it ends a run with a password file,
// with the run's words for it.
TEST_F(HarvesterCheckTest, AWrongPasswordIsTheLoginErrorOfARun) {
  for (const bool unattended : {false, true}) {
    SCOPED_TRACE(unattended ? "password file" : "typed");
    CheckSite site;
    if (unattended) testutil::WriteFileOrDie(site.dir / "pw.txt", "wrong\n");
    std::vector<std::string> args = {"-check"};
    if (unattended) args.insert(args.end(), {"-passwordFile", "pw.txt"});
    e2e::RunResult r =
        site.Run(e2e::TlsServer(*server_, "SELECT visits"), "", args, /*fallback=*/"wrong");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.find("Column"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(kStamp +
                          "Query error: Login failed for user 'harvester'\\.; Adaptive Server "
                          "connection failed \\(" +
                          server_->address() + "\\)\n")))
        << r.err;
    site.ExpectUntouched();
  }
}

// With incremental extraction on, the query goes with @since as in a run,
// and the saved value is neither read into being nor written.
TEST_F(HarvesterCheckTest, AnIncrementalQueryIsDescribedWithItsParameter) {
  CheckSite site;
  e2e::RunResult r = site.Run(e2e::TlsServer(*server_, "SELECT * FROM v WHERE n > @since") +
                                  R"(,"incrementalColumn":"n","incrementalStart":"0")",
                              "", {"-check", "-passwordFile", "pw.txt"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Columns of the query's result:\n"
            "Column 1: n, int\n"
            "Column 2: record_id, nvarchar(20)\n"
            "Column 3: visit_date, datetime2(3)\n" +
                std::string(kPassed));
  site.ExpectUntouched();
  const std::string events = server_->Events();
  EXPECT_NE(events.find("rpc sp_executesql @stmt nvarchar(max) \"SELECT * FROM v WHERE n > "
                        "@since\" @params nvarchar(max) \"@since nvarchar(max)\""),
            std::string::npos)
      << events;
  ExpectNoRowsSent();
}

}  // namespace
