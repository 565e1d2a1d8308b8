// A program started as an operator (or a test server) runs it: in a working
// directory, with pipes on its standard input, output and error, so that a
// test can type into it, wait for what it prints, and collect how it ends.
// POSIX only: the end-to-end tests run on the development and CI machines,
// and start Windows programs there through a launcher (Wine).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// A program to start: its path, run by a launcher when one is given (as
// {"wine"} runs a Windows program), otherwise executed directly.
// A plain path converts implicitly, so a test starts a helper program by its
// path alone.
struct Program {
  Program(const char* program_path) : path(program_path) {}
  Program(std::string program_path) : path(std::move(program_path)) {}
  Program(std::vector<std::string> launched_by, std::string program_path)
      : launcher(std::move(launched_by)), path(std::move(program_path)) {}

  std::vector<std::string> launcher;  // found through PATH when not a path
  std::string path;
};

struct RunResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Environment changes for the child: a name mapped to a value sets it, to
  // nullopt removes it; everything else is inherited.
  using EnvChanges = std::map<std::string, std::optional<std::string>>;

  // Starts program; aborts the test binary when it cannot.
  ChildProcess(const Program& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const EnvChanges& env = {});
  // Kills the process if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input, reading its output meanwhile so
  // that neither side blocks.
  void Write(std::string_view text);
  void CloseInput();

  // Reads until the standard output holds text at or after position from,
  // the output ends, or timeout passes. Returns the position just after the
  // match, or nullopt.
  std::optional<size_t> WaitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                      size_t from = 0);
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

  // Sends a signal (SIGTERM by default).
  void Kill(int sig = 15);

  // Closes standard input, reads until the child closes its output, and
  // waits for it to end.
  RunResult Finish();

 private:
  // One round of reading whatever is ready; waits at most timeout_ms.
  void Pump(int timeout_ms, std::string_view pending_input = {}, size_t* written = nullptr);

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  RunResult result_;
};

// The command line and environment of a program about to be started,
// prepared before fork() so that the child only calls exec: the launcher's
// words, the program and args; the process's environment with env applied
// (a value of nullopt removes the variable).
class ExecCommand {
 public:
  ExecCommand(const Program& program, const std::vector<std::string>& args,
              const ChildProcess::EnvChanges& env);
  ExecCommand(const ExecCommand&) = delete;
  ExecCommand& operator=(const ExecCommand&) = delete;
  // Replaces the process; returns only when that fails.
  void Exec();

 private:
  std::vector<std::string> words_, env_strings_;
  std::vector<char*> argv_, envp_;
};

// Runs program to its end with input typed on its standard input.
RunResult RunProgram(const Program& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::string& input,
                     const ChildProcess::EnvChanges& env = {});

}  // namespace e2e
