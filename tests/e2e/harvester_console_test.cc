// harvester's console dialogue as an operator meets it: standard input from a
// pipe (the password cannot be read without echo there), and from a
// pseudo-terminal, where the password is typed unseen and the terminal's
// echo comes back afterwards, also when Ctrl-C ends the program. The runs
// connect to a port that refuses, so they end at once with "Query error".
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "e2e/run_program.h"
#include "e2e/terminal.h"
#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPasswordPrompt[] =
    "Enter Password (typing won't be displayed to keep the password secret): ";
constexpr char kFailedEnd[] =
    "Something went wrong. Check the 'logs' directory.\n\nPress Enter to close this window . . .";
// Port 1 on the loopback refuses at once.
constexpr char kRefusedRow[] =
    "Query error,Unable to connect: Adaptive Server is unavailable or does not exist "
    "(127.0.0.1:1): Connection refused\n";

// A working directory whose configuration names a server that refuses.
class Workspace {
 public:
  explicit Workspace(const std::string& database_members) {
    for (const char* d : {"lookup", "logs", "outgoing"}) fs::create_directory(dir_ / d);
    testutil::WriteFileOrDie(
        dir_ / "config.json",
        R"({"database":{"ip":"127.0.0.1:1","query":"SELECT 1")" + database_members + "}}");
  }
  const fs::path& path() const { return dir_.path(); }
  // The one log table the run left.
  std::string ReadErrors() const {
    std::set<std::string> runs = testutil::Names(dir_ / "logs");
    if (runs.size() != 1) return "runs: " + std::to_string(runs.size());
    return testutil::ReadFileOrDie(dir_ / "logs" / *runs.begin() / "read_errors.csv");
  }

 private:
  testutil::TempDir dir_;
};

TEST(HarvesterConsoleTest, PromptsWithInputFromAPipe) {
  struct Case {
    const char* name;
    const char* members;
    const char* input;
    std::string out;
  };
  const std::string password_lines = std::string(kPasswordPrompt) + "\nError occurred.\n";
  const Case kCases[] = {
      {"user name configured", R"(,"username":"sa")", "\n", password_lines + kFailedEnd},
      {"user name absent", "", "operator\n\n", "Enter username: " + password_lines + kFailedEnd},
      {"user name empty", R"(,"username":"")", "operator\r\n\n",
       "Enter username: " + password_lines + kFailedEnd},
      {"input ends at the user name prompt", "", "",
       "Enter username: " + password_lines + kFailedEnd},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Workspace ws(c.members);
    e2e::RunResult r = e2e::RunProgram(e2e::HarvesterPath(), {}, ws.path(), c.input);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(ws.ReadErrors(), std::string("Description,Data\n") + kRefusedRow);
  }
}

// The terminal's echo flag is checked on Linux only: Wine sets the terminal
// raw and echoes for the console itself, so there the password's absence
// from the screen is the check.
TEST(HarvesterConsoleTest, PasswordIsTypedUnseenAndEchoComesBack) {
  Workspace ws(R"(,"fallbackPassword":"not-this-one")");
  e2e::Terminal run(e2e::HarvesterPath(), {}, ws.path());
  const bool echo_flag = !e2e::WindowsPrograms();
  ASSERT_TRUE(run.WaitFor("Enter username: ")) << run.shown();
  run.Type("operator\r");
  ASSERT_TRUE(run.WaitFor(kPasswordPrompt)) << run.shown();
  if (echo_flag) {
    ASSERT_TRUE(run.WaitForEcho(false));
  }
  run.Type("S3cret!pw\r");
  ASSERT_TRUE(run.WaitFor("Press Enter to close this window . . .")) << run.shown();
  if (echo_flag) {
    EXPECT_TRUE(run.EchoIsOn());
  }
  run.Type("\r");
  e2e::RunResult end = run.Wait();
  EXPECT_EQ(end.exit_status, 0) << end.signal;
  // The user name was echoed as typed; the password never.
  EXPECT_NE(end.out.find("operator"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("S3cret"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("Error occurred."), std::string::npos) << end.out;
  EXPECT_EQ(ws.ReadErrors(), std::string("Description,Data\n") + kRefusedRow);
}

// POSIX only: the end by SIGINT and the terminal's echo flag are the
// terminal's; a Windows console's mode cannot be seen from here.
TEST(HarvesterConsoleTest, CtrlCAtThePasswordPromptLeavesTheEchoOn) {
  if (e2e::WindowsPrograms()) GTEST_SKIP() << "signals and the echo flag are POSIX's";
  Workspace ws(R"(,"username":"sa")");
  e2e::Terminal run(e2e::HarvesterPath(), {}, ws.path());
  ASSERT_TRUE(run.WaitFor(kPasswordPrompt));
  ASSERT_TRUE(run.WaitForEcho(false));
  run.Type("S3c\x03");  // Ctrl-C
  e2e::RunResult end = run.Wait();
  EXPECT_EQ(end.signal, SIGINT) << end.exit_status;
  EXPECT_TRUE(run.EchoIsOn());
}

}  // namespace
