// harvester against addresses where no SQL Server answers: each failure is one
// row in logs/<timestamp>/read_errors.csv and the outcome line, never a hang;
// and the address configured is the one used, whatever FreeTDS's environment
// variables and configuration files say.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "e2e/run_program.h"
#include "testutil/loopback_listener.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFailed[] = "Something went wrong. Check the 'logs' directory.";

// A port that accepts connections (the system completes them) and never
// says a word.
using SilentPort = testutil::LoopbackListener;

struct Outcome {
  e2e::RunResult run;
  std::string read_errors;  // the one log table, or what was found instead
};

Outcome RunHarvester(const testutil::TempDir& dir, const std::string& database,
                     const e2e::ChildProcess::EnvChanges& env = {}) {
  for (const char* d : {"lookup", "logs", "outgoing"}) fs::create_directories(dir / d);
  testutil::WriteFileOrDie(dir / "config.json", R"({"database":{"username":"sa",)" + database +
                                                    R"(,"query":"SELECT 1"}})");
  Outcome o;
  o.run = e2e::RunProgram(e2e::HarvesterPath(), {}, dir.path(), "\n", env);
  std::set<std::string> runs = testutil::Names(dir / "logs");
  o.read_errors = runs.size() == 1
                      ? testutil::ReadFileOrDie(dir / "logs" / *runs.begin() / "read_errors.csv")
                      : "runs: " + std::to_string(runs.size());
  return o;
}

TEST(HarvesterConnectionTest, FailuresBecomeOneLogRow) {
  SilentPort silent;
  const std::string silent_address = "127.0.0.1," + std::to_string(silent.port());
  struct Case {
    std::string database;
    std::string row;
  };
  const Case kCases[] = {
      {R"("ip":"127.0.0.1:1")",
       "Query error,Unable to connect: Adaptive Server is unavailable or does not exist "
       "(127.0.0.1:1): Connection refused"},
      {R"("ip":"no-such-host.invalid")",
       "Query error,Unknown host machine name (no-such-host.invalid)"},
      {R"("ip":")" + silent_address + R"(","loginTimeout":"1")",
       "Query error,Adaptive Server connection timed out (127.0.0.1:" +
           std::to_string(silent.port()) + "); Adaptive Server connection failed (127.0.0.1:" +
           std::to_string(silent.port()) + ")"},
      {R"("ip":" 127.0.0.1")",
       "Database connection error,\"invalid character \"\" \"\" in the server address \"\" "
       "127.0.0.1\"\"\""},
      // A character of several bytes is named whole, never cut to its first.
      {"\"ip\":\"server\xC3\xB4\"",
       "Database connection error,\"invalid character \"\"\xC3\xB4\"\" in the server address "
       "\"\"server\xC3\xB4\"\"\""},
      {R"("ip":"")",
       "Database connection error,\"no server address: the database setting \"\"ip\"\" is "
       "empty\""},
      {R"("ip":"db1","instance":"SQL EXPRESS")",
       "Database connection error,\"invalid character in the instance name \"\"SQL "
       "EXPRESS\"\"\""},
      {R"("ip":"db1","loginTimeout":"0")",
       "Database connection error,\"the database setting \"\"loginTimeout\"\" is \"\"0\"\": "
       "expected a whole number of seconds from 1 to 86400\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.database);
    testutil::TempDir dir;
    Outcome o = RunHarvester(dir, c.database);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_NE(o.run.out.find(kFailed), std::string::npos) << o.run.out;
    EXPECT_EQ(o.read_errors, "Description,Data\n" + c.row + "\n");
    EXPECT_TRUE(fs::is_empty(dir / "outgoing"));
  }
}

// FreeTDS would take the port from TDSPORT, and the port or host from a
// freetds.conf section named like the host (in $FREETDSCONF or
// ~/.freetds.conf); all of them point at a refusing port here, while the
// configured one stays silent: the time-out shows which one was used.
TEST(HarvesterConnectionTest, FreeTdsEnvironmentAndFilesDoNotRedirect) {
  SilentPort silent;
  testutil::TempDir home;
  const std::string redirect =
      "[global]\n\tport = 1\n\ttds version = 5.0\n[127.0.0.1]\n\tport = 1\n"
      "[127.0.0.1:" +
      std::to_string(silent.port()) + "]\n\thost = 127.0.0.1\n\tport = 1\n";
  testutil::WriteFileOrDie(home / ".freetds.conf", redirect);
  testutil::WriteFileOrDie(home / "other.conf", redirect);
  testutil::TempDir dir;
  Outcome o = RunHarvester(
      dir, R"("ip":"127.0.0.1:)" + std::to_string(silent.port()) + R"(","loginTimeout":"1")",
      {{"TDSPORT", "1"},
       {"TDSVER", "5.0"},
       {"TDSHOST", "127.0.0.2"},
       {"HOME", home.path().string()},
       {"FREETDSCONF", (home / "other.conf").string()}});
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  EXPECT_NE(o.read_errors.find("Adaptive Server connection timed out (127.0.0.1:" +
                               std::to_string(silent.port()) + ")"),
            std::string::npos)
      << o.read_errors;
  EXPECT_EQ(o.read_errors.find("refused"), std::string::npos) << o.read_errors;
}

}  // namespace
