// A program run on a pseudo-terminal, as an operator runs it in a console
// window: what the terminal shows, keys typed at it, and how the program
// ends. POSIX only, like child_process.h.
//
// Under Wine the console is drawn with ANSI escape sequences (the cursor
// hidden and shown around each write, a blank as "move right") and every
// line end as CR CR LF; shown() undoes that, so that the same texts match
// on both builds. Wine also sets the terminal raw itself, so its echo flag
// says nothing about a Windows program's console mode.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/child_process.h"

namespace e2e {

class Terminal {
 public:
  // Starts program in a session of its own whose controlling terminal is a
  // new pseudo-terminal; aborts the test binary when it cannot. A program
  // run through a launcher (Wine) finds the terminal raw from the start, as
  // Wine sets it once its console reads: keys typed before that would
  // otherwise reach it as a line the terminal made, ended by LF, not Enter.
  Terminal(const Program& program, const std::vector<std::string>& args,
           const std::filesystem::path& cwd, const ChildProcess::EnvChanges& env = {});
  // Kills the program if it still runs, and reaps it.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads what the terminal shows until shown() holds text; false after 20 s.
  bool WaitFor(const std::string& text);
  // Waits until the terminal's echo flag is as wanted; false after 20 s.
  bool WaitForEcho(bool on);
  bool EchoIsOn();
  // Types keys, as they arrive from a keyboard ("\r" for Enter, "\x03" for
  // Ctrl-C).
  void Type(const std::string& keys);
  // Waits for the program to end (killing it after 60 s) and reads what is
  // left to show; out holds shown().
  RunResult Wait();

  // What the terminal shows, line ends as LF, escape sequences undone.
  std::string shown() const;
  // The bytes as the program wrote them.
  const std::string& raw() const { return raw_; }

 private:
  bool Poll(const std::function<bool()>& done);
  bool ReadSome(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  std::string raw_;
};

// text with the ANSI escape sequences a console draws with removed (a cursor
// move to the right becomes as many blanks) and CR dropped.
std::string StripTerminalCodes(const std::string& text);

}  // namespace e2e
