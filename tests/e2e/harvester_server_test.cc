// harvester run as an operator runs it, against the loopback TDS test server
// (tests/tds_server): the exact text of every column type, the CSV quoting,
// the empty result, each failed step as a log row, an extract cut short by
// the server, large and wide results, a named instance, and FreeTDS's
// environment variables that must not redirect the connection. Every run
// goes over TLS, verified against the test CA. The password never shows in
// anything the run leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCompleted[] =
    "Extract completed. Check the 'outgoing' directory.\n\nPress Enter to close this window . . .";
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

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class HarvesterServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.address().empty()) << "no TDS test server"; }
  testutil::TempDir server_dir_;
  TdsServer server_{server_dir_.path()};
};

TEST_F(HarvesterServerTest, EveryColumnTypeHasItsText) {
  // Column, then its four rows: three values and the row of NULLs (the NOT
  // NULL columns, n_*, have a fourth value instead).
  struct Column {
    const char* name;
    std::vector<std::string> values;
  };
  std::string abab;
  for (int i = 0; i < 20000; ++i) abab += "ab";
  std::string eacute;
  for (int i = 0; i < 20000; ++i) eacute += "\xC3\xA9";
  const std::vector<Column> kColumns = {
      {"c_char", {"abc       ", "caf\xC3\xA9 \xE2\x82\xAC    ", "          ", "NULL"}},
      {"c_varchar", {"caf\xC3\xA9 \xE2\x82\xAC", "say \"hi\", ok", "", "NULL"}},
      {"c_text", {"line one\r\nline two", "text \xC3\xBC", "", "NULL"}},
      {"c_nchar", {"Gr\xC3\xBC\xC3\x9F ", "\xE4\xB8\x96\xE7\x95\x8C   ", "abcde", "NULL"}},
      {"c_nvarchar",
       {"Gr\xC3\xBC\xC3\x9F"
        "e \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80",
        " leading blank", "\\.", "NULL"}},
      {"c_ntext", {"ntext \xC3\xBC \xE4\xB8\x96\xE7\x95\x8C", "", "tab\there", "NULL"}},
      {"c_xml", {"<a b=\"1\">x</a>", "<e/>", "<r>\xC3\xBC</r>", "NULL"}},
      {"c_tinyint", {"0", "255", "7", "NULL"}},
      {"c_smallint", {"-32768", "32767", "0", "NULL"}},
      {"c_int", {"-2147483648", "2147483647", "42", "NULL"}},
      {"c_bigint", {"-9223372036854775808", "9223372036854775807", "0", "NULL"}},
      {"c_bit", {"true", "false", "true", "NULL"}},
      {"c_float", {"1e+06", "0.1", "-1.5e-05", "NULL"}},
      {"c_real", {"0.10000000149011612", "1.6777216e+07", "-2.5", "NULL"}},
      {"c_decimal",
       {"-1234567890123456789012345678.0123456789", "0.0000000001", "0.0000000000", "NULL"}},
      {"c_numeric", {"123.40", "-0.05", "999.99", "NULL"}},
      {"c_decimal0", {"42", "-999999999", "0", "NULL"}},
      {"c_money", {"12.3400", "-922337203685477.5808", "922337203685477.5807", "NULL"}},
      {"c_smallmoney", {"-0.5000", "214748.3647", "-214748.3648", "NULL"}},
      {"c_date", {"2019-03-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T00:00:00Z", "NULL"}},
      {"c_time",
       {"0001-01-01T13:45:30.1234567Z", "0001-01-01T00:00:00Z", "0001-01-01T23:59:59.9999999Z",
        "NULL"}},
      {"c_smalldatetime",
       {"2024-02-29T23:59:00Z", "1900-01-01T00:00:00Z", "2079-06-06T23:59:00Z", "NULL"}},
      {"c_datetime",
       {"2024-02-29T23:59:59.997Z", "1753-01-01T00:00:00.003Z", "2000-06-15T12:30:00.5Z", "NULL"}},
      {"c_datetime2",
       {"2024-02-29T23:59:59.123Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.99Z", "NULL"}},
      {"c_datetimeoffset",
       {"2024-03-01T01:30:00.1234567+05:30", "2023-12-31T20:00:00-08:00", "2000-01-01T12:00:00Z",
        "NULL"}},
      {"c_binary",
       {Bytes({1, 2, 0, 0}), Bytes({0xDE, 0xAD, 0xBE, 0xEF}), Bytes({0xFF, 0, 0, 0}), "NULL"}},
      {"c_varbinary", {"Hello", "", ",\"", "NULL"}},
      {"c_image", {Bytes({0, 0xFF}), "", "\n", "NULL"}},
      {"c_uniqueidentifier",
       {Bytes({0xFF, 0x19, 0x96, 0x6F, 0x86, 0x8B, 0x11, 0xD0, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9,
               0x64, 0xFF}),
        std::string(16, '\0'),
        Bytes({0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
               0xCD, 0xEF}),
        "NULL"}},
      {"c_varcharmax", {"max \xC3\xBC \xE2\x82\xAC", "", abab, "NULL"}},
      {"c_nvarcharmax", {"\xF0\x9F\x98\x80 max", "", eacute, "NULL"}},
      {"c_varbinarymax", {Bytes({0, 1, 0xFF}), "", "A", "NULL"}},
      {"n_tinyint", {"1", "0", "255", "9"}},
      {"n_smallint", {"-1", "32767", "-32768", "9"}},
      {"n_int", {"1", "-1", "2147483647", "9"}},
      {"n_bigint", {"1", "-1", "-9223372036854775808", "9"}},
      {"n_bit", {"false", "true", "false", "true"}},
      {"n_float", {"123456", "1e-05", "0.0001", "1.7976931348623157e+308"}},
      {"n_real", {"0.1", "1.6777216e+07", "3.4028235e+38", "1e-05"}},
      {"n_money", {"0.0000", "1.5000", "-12.3400", "100.0000"}},
      {"n_smallmoney", {"0.0001", "-0.0001", "10.0000", "1.2345"}},
      // 23:59:59.999 is stored as the next midnight.
      {"n_datetime",
       {"1900-01-01T00:00:00Z", "2019-03-01T08:15:30.123Z", "2000-01-01T00:00:00Z",
        "2010-10-10T10:10:10.01Z"}},
      {"n_smalldatetime",
       {"2000-01-01T00:00:00Z", "2079-06-06T23:59:00Z", "2000-01-01T00:00:00Z",
        "2019-03-01T12:34:00Z"}},
  };
  Site site;
  Outcome o = RunHarvester(site, Server(server_, "SELECT types"));
  ASSERT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_TRUE(o.run.out.ends_with(kCompleted)) << o.run.out;
  ASSERT_EQ(o.outgoing.size(), 1u);
  EXPECT_TRUE(o.outgoing.begin()->ends_with(".csv")) << *o.outgoing.begin();

  // The file's records, built with the CSV writer (whose quoting has its own
  // tests), compared column by column for a readable failure.
  std::vector<std::string> header;
  for (const Column& c : kColumns) header.push_back(c.name);
  std::string want;
  textformat::AppendCsvRecord(&want, header);
  for (size_t r = 0; r < 4; ++r) {
    std::vector<std::string> record;
    for (const Column& c : kColumns) record.push_back(c.values[r]);
    textformat::AppendCsvRecord(&want, record);
  }
  if (o.extract != want) {
    for (size_t r = 0; r < 4; ++r) {
      for (const Column& c : kColumns) {
        std::string one;
        textformat::AppendCsvRecord(&one, std::vector<std::string>{c.values[r]});
        one.pop_back();
        EXPECT_NE(o.extract.find(one), std::string::npos) << c.name << " row " << r + 1;
      }
    }
  }
  EXPECT_TRUE(o.extract == want);
  EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
}

TEST_F(HarvesterServerTest, VarcharInEachCommonCodePageArrivesAsUtf8) {
  // varchar columns whose collations name code pages 1250, 1251, 1252, 932,
  // 936, 949 and 950, each holding a known text in its code page's bytes:
  // the extract is the UTF-8 file kept beside the test server, byte for byte.
  Site site;
  Outcome o = RunHarvester(site, Server(server_, "SELECT codepages"));
  ASSERT_EQ(o.run.exit_status, 0) << o.run.err;
  ASSERT_EQ(o.outgoing.size(), 1u);
  EXPECT_EQ(o.extract, testutil::ReadFileOrDie(fs::path(KEL_TDS_SERVER).parent_path() /
                                               "select_codepages.expected.csv"));
  EXPECT_TRUE(fs::is_empty(site.dir / "logs"));
}

TEST_F(HarvesterServerTest, EmptyResultIsTheHeaderAlone) {
  Site site;
  Outcome o = RunHarvester(site, Server(server_, "SELECT empty"));
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_TRUE(o.run.out.ends_with(kCompleted)) << o.run.out;
  EXPECT_EQ(o.extract, "id,name\n");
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
    const std::string header = "id,name,created,amount,score,flag,counter,day,code,price\n";
    const std::string first_row =
        "1,row-00000001,2020-01-01T00:00:01Z,0.0001,0.25,true,"
        "4294967296,2000-01-02T00:00:00Z,code-0001,0.2500\n";
    EXPECT_TRUE(o.extract.starts_with(c.rows == 0 ? header : header + first_row)) << o.extract;
    EXPECT_EQ(std::count(o.extract.begin(), o.extract.end(), '\n'), c.rows + 1);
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
  EXPECT_EQ(o.extract, "id,name\n") << o.logs;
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
  EXPECT_EQ(o.extract, "id,name\n") << o.logs;
}

}  // namespace
