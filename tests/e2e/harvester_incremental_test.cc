// harvester's incremental extraction as an operator runs it, against the
// loopback TDS test server: the query names @since, harvester calls it
// through sp_executesql with @since typed, and after each complete extract
// saves the largest value of the followed column in lookup/incremental.txt.
// Three runs with rows added between them, the second cut short by the
// server: once complete, the extracts hold every row exactly once. Without
// incrementalColumn the query goes as a plain batch, as it always did.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using e2e::Outcome;
using e2e::RunHarvester;
using e2e::Site;
using e2e::TdsServer;

constexpr char kQuery[] = "SELECT k, note FROM visits WHERE k > @since ORDER BY k";

// One kind of followed column: its declaration in the server's script, the
// six values of its rows (JSON), the start, and what harvester writes and
// the server logs for the values that matter.
struct ColumnCase {
  const char* name;
  const char* declaration;  // JSON of the column "k" without its name
  std::vector<std::string> values;
  const char* start;
  const char* third_written;  // row 3's value as harvester writes it
  const char* sixth_written;  // row 6's
  const char* since_logged;   // @since of the third run, as the server's log shows it
};

// The script of one run: the first `rows` rows, cut short by an error after
// them when asked.
std::string Script(const ColumnCase& c, size_t rows, bool cut_short) {
  std::string json = R"({"queries":{")" + std::string(kQuery) + R"(":{"columns":[{"name":"k",)" +
                     c.declaration + R"(},{"name":"note","type":"nvarchar","length":20}],"rows":[)";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) json += ",";
    json += "[" + c.values[i] + R"(,"row )" + std::to_string(i + 1) + R"("])";
  }
  json += R"(],"since":"k")";
  if (cut_short) {
    json += R"(,"then":{"error":{"number":8134,"message":"Divide by zero error encountered."}})";
  }
  return json + "}}}";
}

// The notes of the data rows of an extract.
std::vector<std::string> Notes(const std::string& extract) {
  std::vector<std::string> notes;
  size_t at = extract.find('\n') + 1;
  while (at < extract.size()) {
    const size_t end = extract.find('\n', at);
    const std::string line = extract.substr(at, end - at);
    notes.push_back(line.substr(line.rfind(',') + 1));
    at = end + 1;
  }
  return notes;
}

std::string SavedValue(const Site& site) {
  const std::string text = testutil::ReadFileOrDie(site.dir / "lookup" / "incremental.txt");
  const size_t at = text.find("\nvalue ");
  return text.substr(at + 7, text.size() - at - 8);
}

TEST(HarvesterIncrementalTest, IncrementalRunsLoseNoRowAndRepeatNone) {
  const ColumnCase kCases[] = {
      {"int",
       R"("type":"int","nullable":false)",
       {"1", "2", "3", "4", "5", "6"},
       "0",
       "3",
       "6",
       "@since bigint 3"},
      {"datetime2",
       R"("type":"datetime2","scale":3)",
       {R"("2024-01-01T08:00:00")", R"("2024-01-01T09:00:00.5")", R"("2024-01-01T10:00:00.125")",
        R"("2024-01-02T08:00:00")", R"("2024-01-02T09:00:00")", R"("2024-01-03T00:00:00")"},
       "2023-12-31",
       "2024-01-01T10:00:00.125Z",
       "2024-01-03T00:00:00Z",
       "@since datetime2 2024-01-01T10:00:00.125Z"},
      // datetime keeps 1/300 s: row 3's .002 is stored as .00333..., written
      // .003, and goes back as datetime, so that it is not above itself.
      {"datetime",
       R"("type":"datetime")",
       {R"("2024-01-01T00:00:00")", R"("2024-01-02T00:00:00")", R"("2024-01-03T00:00:00.002")",
        R"("2024-01-03T00:00:00.005")", R"("2024-01-04T00:00:00")", R"("2024-01-05T00:00:00")"},
       "2000-01-01T00:00:00",
       "2024-01-03T00:00:00.003Z",
       "2024-01-05T00:00:00Z",
       "@since datetime 2024-01-03T00:00:00.0033333Z"},
      {"datetimeoffset",
       R"("type":"datetimeoffset")",
       {R"("2024-01-01T08:00:00+01:00")", R"("2024-01-01T08:00:00Z")",
        R"("2024-01-01T10:00:00+01:00")", R"("2024-01-01T09:30:00Z")",
        R"("2024-01-01T12:00:00+02:00")", R"("2024-01-01T11:00:00Z")"},
       "2000-01-01",
       "2024-01-01T10:00:00+01:00",
       "2024-01-01T11:00:00Z",
       "@since datetimeoffset 2024-01-01T09:00:00Z"},
      {"nvarchar",
       R"("type":"nvarchar","length":10)",
       {R"("A001")", R"("A002")", R"("A003")", R"("A004")", R"("A005")", R"("A006")"},
       "A000",
       "A003",
       "A006",
       R"(@since nvarchar(max) "A003")"},
  };
  for (const ColumnCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Site site;
    std::vector<std::string> complete;  // the notes of the complete extracts
    const std::string members =
        std::string(R"(,"incrementalColumn":"k","incrementalStart":")") + c.start + "\"";
    struct Run {
      size_t rows;
      bool cut_short;
    };
    const Run kRuns[] = {{3, false}, {5, true}, {6, false}};
    for (size_t n = 0; n < 3; ++n) {
      SCOPED_TRACE("run " + std::to_string(n + 1));
      testutil::TempDir server_dir;
      testutil::WriteFileOrDie(server_dir / "script.json",
                               Script(c, kRuns[n].rows, kRuns[n].cut_short));
      TdsServer server(server_dir.path(), {"--script", (server_dir / "script.json").string()});
      ASSERT_FALSE(server.address().empty()) << "no TDS test server";
      std::set<std::string> before = testutil::Names(site.dir / "outgoing");
      Outcome o = RunHarvester(site, e2e::TlsServer(server, kQuery) + members);
      std::set<std::string> added;
      for (const std::string& name : testutil::Names(site.dir / "outgoing")) {
        if (!before.contains(name)) added.insert(name);
      }
      ASSERT_EQ(added.size(), 1u);
      const std::string extract = testutil::ReadFileOrDie(site.dir / "outgoing" / *added.begin());
      if (kRuns[n].cut_short) {
        // The rows above the saved value came, then the error: the extract
        // stays .partial, and the saved value where it was.
        EXPECT_EQ(o.run.exit_status, 1) << o.run.out;
        EXPECT_TRUE(added.begin()->ends_with(".csv.partial")) << *added.begin();
        EXPECT_NE(o.run.err.find("Divide by zero error encountered."), std::string::npos);
        EXPECT_EQ(Notes(extract), (std::vector<std::string>{"row 4", "row 5"}));
        EXPECT_EQ(SavedValue(site), c.third_written);
        continue;
      }
      ASSERT_EQ(o.run.exit_status, 0) << o.run.err << o.logs;
      EXPECT_TRUE(added.begin()->ends_with(".csv")) << *added.begin();
      for (const std::string& note : Notes(extract)) complete.push_back(note);
      const std::string from = n == 0 ? c.start : c.third_written;
      const std::string to = n == 0 ? c.third_written : c.sixth_written;
      EXPECT_NE(o.run.out.find("Rows extracted: " + std::to_string(3) + " in "), std::string::npos)
          << o.run.out;
      EXPECT_NE(o.run.out.find(" s\nIncremental: rows with k above " + from +
                               "; the next run starts above " + to + "\n\nPress Enter"),
                std::string::npos)
          << o.run.out;
      EXPECT_EQ(SavedValue(site), to);
      // The value went as a parameter, typed: never into the query's text.
      const std::string events = server.Events();
      if (n == 2) {
        EXPECT_NE(events.find(c.since_logged), std::string::npos) << events;
      }
      EXPECT_NE(events.find(std::string("@stmt nvarchar(max) \"") + kQuery + "\""),
                std::string::npos)
          << events;
    }
    EXPECT_EQ(complete,
              (std::vector<std::string>{"row 1", "row 2", "row 3", "row 4", "row 5", "row 6"}));
  }
}

// An extract without any row keeps the saved value; the outcome says so.
TEST(HarvesterIncrementalTest, IncrementalRunWithoutRowsKeepsTheValue) {
  testutil::TempDir server_dir;
  const ColumnCase c{"int", R"("type":"int","nullable":false)", {}, "7", "", "", ""};
  testutil::WriteFileOrDie(server_dir / "script.json", Script(c, 0, false));
  TdsServer server(server_dir.path(), {"--script", (server_dir / "script.json").string()});
  ASSERT_FALSE(server.address().empty()) << "no TDS test server";
  Site site;
  Outcome o = RunHarvester(
      site, e2e::TlsServer(server, kQuery) + R"(,"incrementalColumn":"k","incrementalStart":"7")");
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_NE(o.run.out.find("\nIncremental: rows with k above 7; none above it came, so the next "
                           "run starts from it again\n"),
            std::string::npos)
      << o.run.out;
  EXPECT_FALSE(fs::exists(site.dir / "lookup" / "incremental.txt"));
}

// Without incrementalColumn nothing changes: the query goes as a batch, no
// parameter and no saved value; a query naming @since then fails as SQL
// Server fails it. A setting that cannot work is a "Query error" row.
TEST(HarvesterIncrementalTest, IncrementalOffKeepsTheBatchAndBadSettingsAreQueryErrors) {
  testutil::TempDir server_dir;
  const ColumnCase c{"int", R"("type":"int","nullable":false)", {"1"}, "0", "", "", ""};
  testutil::WriteFileOrDie(server_dir / "script.json", Script(c, 1, false));
  TdsServer server(server_dir.path(), {"--script", (server_dir / "script.json").string()});
  ASSERT_FALSE(server.address().empty()) << "no TDS test server";
  {
    Site site;
    Outcome o = RunHarvester(site, e2e::TlsServer(server, "SELECT visits"));
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(e2e::EndsCompleted(o.run.out)) << o.run.out;
    EXPECT_EQ(o.extract, e2e::TdsExpectedFile("select_visits.expected.csv"));
    EXPECT_EQ(testutil::Names(site.dir / "lookup"),
              (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
    EXPECT_NE(server.Events().find("query \"SELECT visits\""), std::string::npos);
    EXPECT_EQ(server.Events().find("rpc "), std::string::npos);
  }
  struct Case {
    const char* name;
    std::string members;
    std::string row;
  };
  const Case kCases[] = {
      {"@since without incrementalColumn", e2e::TlsServer(server, kQuery),
       "Query error,\"Must declare the scalar variable \"\"@since\"\".\""},
      {"incrementalStart alone",
       e2e::TlsServer(server, "SELECT visits") + R"(,"incrementalStart":"5")",
       "Query error,\"the database setting \"\"incrementalStart\"\" is set, but "
       "\"\"incrementalColumn\"\", the column whose values it starts from, is not\""},
      {"a column the result lacks",
       e2e::TlsServer(server, kQuery) + R"(,"incrementalColumn":"id","incrementalStart":"0")",
       "Query error,\"the column \"\"id\"\" that the database setting \"\"incrementalColumn\"\" "
       "names is not in the query's result, whose columns are k, note\""},
  };
  for (const Case& bad : kCases) {
    SCOPED_TRACE(bad.name);
    Site site;
    Outcome o = RunHarvester(site, bad.members);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_EQ(o.logs, "Description,Data\n" + bad.row + "\n");
    EXPECT_TRUE(o.outgoing.empty());
    EXPECT_FALSE(fs::exists(site.dir / "lookup" / "incremental.txt"));
  }
}

}  // namespace
