// harvester run as an operator runs it, against the loopback TDS test server
// (tests/tds_server): the exact text of every column type, the CSV quoting,
// the empty result, each failed step as a log row, an extract cut short by
// the server, large and wide results, a named instance, and FreeTDS's
// environment variables that must not redirect the connection. Every run
// goes over TLS, verified against the test CA. The password never shows in
// anything the run leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kFailed[] =
    "Something went wrong. Check the 'logs' directory.\n\nPress Enter to close this window . . .";

using e2e::Outcome;
using e2e::RunHarvester;
using e2e::Site;
using e2e::TdsServer;

// Over TLS, verified against the test CA.
std::string Server(const TdsServer& server, const std::string& query) {
  return e2e::TlsServer(server, query);
}

// The records of a CSV text.
std::vector<std::vector<std::string>> Records(std::string_view text) {
  textformat::CsvReader reader(text, ",");
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  base::Error err;
  while (reader.Next(&fields, &err) != textformat::CsvReadStatus::kEnd) {
    if (reader.Failed()) break;
    records.push_back(fields);
  }
  return records;
}

// For a readable failure: got and want compared cell by cell, each named by
// its column and row. Binary cells make CSV splitting approximate; the
// caller compares the bytes as well.
void ExpectSameCells(std::string_view got, std::string_view want) {
  const std::vector<std::vector<std::string>> g = Records(got), w = Records(want);
  EXPECT_EQ(g.size(), w.size());
  for (size_t r = 0; r < std::min(g.size(), w.size()); ++r) {
    EXPECT_EQ(g[r].size(), w[r].size()) << "row " << r;
    for (size_t c = 0; c < std::min(g[r].size(), w[r].size()); ++c) {
      EXPECT_EQ(g[r][c], w[r][c]) << w[0][c] << " row " << r;
    }
  }
}

class HarvesterServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.address().empty()) << "no TDS test server"; }
  testutil::TempDir server_dir_;
  TdsServer server_{server_dir_.path()};
};

// The canned results whose extract is kept beside the test server, byte for
// byte: every column type harvester writes (its README shows each value and
// why it is written so), varchar in the code pages of Windows collations
// (1250, 1251, 1252, 932, 936, 949, 950) arriving as UTF-8, and the demo's
// visits.
TEST_F(HarvesterServerTest, ExtractsAreTheExpectedFiles) {
  struct Case {
    const char* query;
    const char* file;
  };
  const Case kCases[] = {
      {"SELECT types", "select_types.expected.csv"},
      {"SELECT codepages", "select_codepages.expected.csv"},
      {"SELECT visits", "select_visits.expected.csv"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Site site;
    Outcome o = RunHarvester(site, Server(server_, c.query));
    ASSERT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(e2e::EndsCompleted(o.run.out)) << o.run.out;
    ASSERT_EQ(o.outgoing.size(), 1u);
    EXPECT_TRUE(o.outgoing.begin()->ends_with(".csv")) << *o.outgoing.begin();
    const std::string want = e2e::TdsExpectedFile(c.file);
    if (o.extract != want) ExpectSameCells(o.extract, want);
    EXPECT_TRUE(o.extract == want);
    EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
  }
}

TEST_F(HarvesterServerTest, EmptyResultIsTheHeaderAlone) {
  Site site;
  Outcome o = RunHarvester(site, Server(server_, "SELECT empty"));
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_TRUE(e2e::EndsCompleted(o.run.out, "0")) << o.run.out;
  EXPECT_EQ(o.extract, e2e::kEmptyExtract);
  EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
}

TEST_F(HarvesterServerTest, FailedStepsAreLogRows) {
  struct Case {
    const char* name;
    std::string members;
    std::string row;  // {stamp} stands for the run's timestamp
    bool remove_outgoing = false;
  };
  const std::string at = "(" + server_.address() + ")";
  const Case kCases[] = {
      {"wrong password", Server(server_, "SELECT types") + R"(,"fallbackPassword":"wrong")",
       "Query error,Login failed for user 'harvester'.; Adaptive Server connection failed " + at},
      {"query error", Server(server_, "fail"), "Query error,Invalid object name 'dbo.missing'."},
      {"query time-out", Server(server_, "sleep 10") + R"(,"queryTimeout":"1")",
       "Query error,Adaptive Server connection timed out"},
      {"dropped before the first row", Server(server_, "drop after 0"),
       "Query error,Unexpected EOF from the server"},
      {"type outside the table", Server(server_, "SELECT variant"),
       "Query error,column 2 (v): values of SQL Server type sql_variant cannot be written as "
       "text"},
      {"no outgoing folder", Server(server_, "SELECT visits"),
       "File create error,open outgoing/auto_file.{stamp}.csv.partial: No such file or directory",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site;
    if (c.remove_outgoing) fs::remove(site.dir / "outgoing");
    Outcome o = RunHarvester(site, c.members);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(o.run.out.ends_with(kFailed)) << o.run.out;
    std::string row = c.row;
    if (size_t s = row.find("{stamp}"); s != std::string::npos) row.replace(s, 7, o.stamp);
    EXPECT_EQ(o.logs, "Description,Data\n" + e2e::ShownPath(row) + "\n");
    EXPECT_TRUE(o.outgoing.empty());
  }
}

TEST_F(HarvesterServerTest, WithoutOutgoingAndLogsTheRunEndsWhileWritingTheLogs) {
  Site site;
  fs::remove(site.dir / "outgoing");
  fs::remove(site.dir / "logs");
  testutil::WriteFileOrDie(site.dir / "config.json", R"({"database":{"username":"harvester",)" +
                                                         Server(server_, "SELECT visits") + "}}");
  e2e::RunResult r = e2e::RunProgram(e2e::HarvesterPath(), {}, site.dir.path(), "\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.find("Something went wrong"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("mkdir logs"), std::string::npos) << r.err;
}

// The rows before the error stay in the .partial file, which courier passes
// over; the run ends with the error's text and names that file.
TEST_F(HarvesterServerTest, ExtractCutShortStaysPartial) {
  struct Case {
    const char* query;
    const char* error;
    int rows;  // before the error
  };
  const Case kCases[] = {
      {"fail after 3", "Divide by zero error encountered.", 3},
      {"drop after 3", "Unexpected EOF from the server", 3},
      // The error reaches db-lib while it looks ahead for the first row.
      {"fail after 0", "Divide by zero error encountered.", 0},
  };
  const std::string generated = e2e::TdsExpectedFile("generate_3.expected.csv");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Site site;
    Outcome o = RunHarvester(site, Server(server_, c.query));
    EXPECT_EQ(o.run.exit_status, 1);
    EXPECT_EQ(o.run.out.find("Extract completed"), std::string::npos) << o.run.out;
    EXPECT_EQ(o.run.out.find("Press Enter"), std::string::npos) << o.run.out;
    ASSERT_EQ(o.outgoing.size(), 1u);
    const std::string partial = *o.outgoing.begin();
    EXPECT_TRUE(partial.starts_with("auto_file.") && partial.ends_with(".csv.partial")) << partial;
    EXPECT_NE(o.run.err.find(std::string(c.error) + "; " + e2e::ShownPath("outgoing/" + partial) +
                             " holds the rows read before the error and is not a complete "
                             "extract"),
              std::string::npos)
        << o.run.err;
    // The header and the rows before the error, as generate writes them.
    size_t end = 0;
    for (int line = 0; line <= c.rows; ++line) end = generated.find('\n', end) + 1;
    EXPECT_EQ(o.extract, generated.substr(0, end));
    EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
  }
}

TEST_F(HarvesterServerTest, LargeValue) {
  Site big;
  Outcome o = RunHarvester(big, Server(server_, "big 16"));
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  // One nvarchar(max) value of 16 MiB of ASCII characters.
  EXPECT_EQ(o.extract.size(), o.extract.find('\n') + 1 + 16 * 1024 * 1024 + 1);
  EXPECT_TRUE(o.extract.ends_with("0123456789ABCDEF\n"));
}

// The configured address alone decides where harvester connects: FreeTDS's
// variables pointing elsewhere change nothing, nor does the database name.
TEST_F(HarvesterServerTest, FreeTdsVariablesAndNameDoNotChangeTheConnection) {
  Site site;
  Outcome o = RunHarvester(site,
                           R"("ip":"127.0.0.1,)" + server_.port() +
                               R"(","name":"nosuchdb","query":"SELECT empty","caFile":")" +
                               (e2e::TestPki() / "ca.pem").string() + "\"",
                           {{"TDSVER", "5.0"}, {"TDSPORT", "1"}, {"TDSHOST", "127.0.0.9"}});
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_EQ(o.extract, e2e::kEmptyExtract) << o.logs;
}

TEST(HarvesterScriptedTest, QuotingNullsRealsDecimalsAndWideResults) {
  testutil::TempDir dir;
  std::string wide_columns, wide_row;
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) wide_columns += ",", wide_row += ",";
    wide_columns += R"({"name":"c)" + std::to_string(i) + R"(","type":"int"})";
    wide_row += std::to_string(i);
  }
  testutil::WriteFileOrDie(dir / "script.json", R"({"queries":{
    "SELECT quoting":{"columns":[{"name":"id","type":"int","nullable":false},
      {"name":"note","type":"nvarchar","length":100},{"name":"","type":"varchar","length":10}],
      "rows":[[1,"a,b",""],[2,"say \"hi\"",null],[3,"line\nbreak","x"],[4,"cr\r\nlf","NULL"],
        [5," lead","\\."],[6,"\ud83d\ude00\ud834\udd1e outside the BMP","y"]]},
    "SELECT reals":{"columns":[{"name":"nullable_real","type":"real"},
      {"name":"not_null_real","type":"real","nullable":false}],
      "rows":[[0.1,0.1],[1000000,1000000],[1e-05,1e-05],[null,123456]]},
    "SELECT decimals":{"columns":[{"name":"p10","type":"decimal","precision":10,"scale":2},
      {"name":"p12","type":"numeric","precision":12,"scale":3},
      {"name":"p20","type":"decimal","precision":20,"scale":4},
      {"name":"p29","type":"decimal","precision":29,"scale":0}],
      "rows":[["12345678.91","-123456789.123","1234567890123456.7891",
        "12345678901234567890123456789"],["-0.01","0.000","-0.0001","-1"]]},
    "SELECT wide":{"columns":[)" + wide_columns + R"(],"rows":[[)" +
                                                    wide_row + R"(]]},
    "SELECT then error":{"columns":[{"name":"id","type":"int"}],"rows":[[1],[2]],
      "then":{"error":{"number":50000,"severity":16,"message":"Custom failure, with a comma"}}}
  }})");
  TdsServer server(dir.path(), {"--script", (dir / "script.json").string()});
  ASSERT_FALSE(server.address().empty()) << "no TDS test server";
  struct Case {
    const char* query;
    std::string extract;
  };
  std::string wide_header;
  for (int i = 1; i <= 1000; ++i) wide_header += (i > 1 ? ",c" : "c") + std::to_string(i);
  const Case kCases[] = {
      {"SELECT quoting",
       "id,note,\n1,\"a,b\",\n2,\"say \"\"hi\"\"\",NULL\n3,\"line\nbreak\",x\n"
       "4,\"cr\r\nlf\",NULL\n5,\" lead\",\"\\.\"\n"
       "6,\xF0\x9F\x98\x80\xF0\x9D\x84\x9E outside the BMP,y\n"},
      {"SELECT reals",
       "nullable_real,not_null_real\n0.10000000149011612,0.1\n1e+06,1e+06\n"
       "9.999999747378752e-06,1e-05\nNULL,123456\n"},
      {"SELECT decimals",
       "p10,p12,p20,p29\n12345678.91,-123456789.123,1234567890123456.7891,"
       "12345678901234567890123456789\n-0.01,0.000,-0.0001,-1\n"},
      {"SELECT wide", wide_header + "\n" + wide_row + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    Site site;
    Outcome o = RunHarvester(site, Server(server, c.query));
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_EQ(o.extract, c.extract);
  }
  Site site;
  Outcome o = RunHarvester(site, Server(server, "SELECT then error"));
  EXPECT_EQ(o.run.exit_status, 1);
  EXPECT_NE(
      o.run.err.find("Custom failure, with a comma; " + e2e::ShownPath("outgoing/auto_file.")),
      std::string::npos)
      << o.run.err;
  EXPECT_EQ(o.extract, "id\n1\n2\n");
}

// A named instance, found through the SQL Server Browser on UDP port 1434,
// which only root may serve.
TEST(HarvesterInstanceTest, NamedInstanceIsFoundThroughTheBrowser) {
  testutil::TempDir dir;
  TdsServer server(dir.path(), {"--browser-port", "1434", "--instance", "FAKEINST"});
  if (server.address().empty()) {
    GTEST_SKIP() << "the test server cannot serve UDP port 1434 here: "
                 << (server.stopped() ? server.stopped()->err : "");
  }
  Site site;
  Outcome o = RunHarvester(site, R"("ip":"127.0.0.1","instance":"FAKEINST","query":"SELECT empty",)"
                                 R"("caFile":")" +
                                     (e2e::TestPki() / "ca.pem").string() + "\"");
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_EQ(o.extract, e2e::kEmptyExtract) << o.logs;
}

}  // namespace
