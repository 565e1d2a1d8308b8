// harvester's console dialogue as an operator meets it: standard input from a
// pipe (the password cannot be read without echo there), and from a
// pseudo-terminal, where the password is typed unseen and the terminal's
// echo comes back afterwards, also when Ctrl-C ends the program. The runs
// connect to a port that refuses, so they end at once with "Query error".
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/run_program.h"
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

// harvester on a pseudo-terminal, as in a console window.
class TerminalRun {
 public:
  explicit TerminalRun(const fs::path& cwd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    std::string slave = ::ptsname(master_);
    std::string program = e2e::HarvesterPath();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // A session of its own, whose controlling terminal is the slave.
      ::setsid();
      int fd = ::open(slave.c_str(), O_RDWR);
      if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(fd, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads what the terminal shows until it holds text; false after 20 s.
  bool WaitFor(const std::string& text) {
    return Poll([&] { return shown_.find(text) != std::string::npos; });
  }
  // Waits until the terminal's echo is switched as wanted; false after 20 s.
  bool WaitForEcho(bool on) {
    return Poll([&] {
      struct termios mode;
      return ::tcgetattr(master_, &mode) == 0 && ((mode.c_lflag & ECHO) != 0) == on;
    });
  }
  bool EchoIsOn() {
    struct termios mode;
    return ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }
  void Type(const std::string& keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      std::abort();
    }
  }
  // Waits for the program to end; its wait status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    while (ReadSome(100)) {
    }
    return status;
  }
  const std::string& shown() const { return shown_; }

 private:
  template <typename F>
  bool Poll(F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ReadSome(20);
    }
    return true;
  }
  bool ReadSome(int timeout_ms) {
    pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
};

TEST(HarvesterConsoleTest, PasswordIsTypedUnseenAndEchoComesBack) {
  Workspace ws(R"(,"fallbackPassword":"not-this-one")");
  TerminalRun run(ws.path());
  ASSERT_TRUE(run.WaitFor("Enter username: "));
  run.Type("operator\r");
  ASSERT_TRUE(run.WaitFor(kPasswordPrompt));
  ASSERT_TRUE(run.WaitForEcho(false));
  run.Type("S3cret!pw\r");
  ASSERT_TRUE(run.WaitFor("Press Enter to close this window . . ."));
  EXPECT_TRUE(run.EchoIsOn());
  run.Type("\r");
  int status = run.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The user name was echoed as typed; the password never.
  EXPECT_NE(run.shown().find("operator"), std::string::npos) << run.shown();
  EXPECT_EQ(run.shown().find("S3cret"), std::string::npos) << run.shown();
  EXPECT_EQ(run.shown().find("Error occurred."), std::string::npos) << run.shown();
  EXPECT_EQ(ws.ReadErrors(), std::string("Description,Data\n") + kRefusedRow);
}

TEST(HarvesterConsoleTest, CtrlCAtThePasswordPromptLeavesTheEchoOn) {
  Workspace ws(R"(,"username":"sa")");
  TerminalRun run(ws.path());
  ASSERT_TRUE(run.WaitFor(kPasswordPrompt));
  ASSERT_TRUE(run.WaitForEcho(false));
  run.Type("S3c\x03");  // Ctrl-C
  int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(run.EchoIsOn());
}

}  // namespace
