// The console seam of both programs: every text the operator reads on
// standard output (prompts, the menu, problem and status lines, outcome
// lines) is written through a Console, so that a test can read what was
// printed from a Console of its own instead of capturing the process's
// standard output.
#pragma once

#include <string>
#include <string_view>

namespace cmdline {

class Console {
 public:
  virtual ~Console() = default;

  // Writes text exactly as given, nothing added.
  virtual void Write(std::string_view text) = 0;
  // Writes text followed by a line feed, in one write.
  void PrintLine(std::string_view text);
};

// Standard output, through platform::WriteStdout.
class StdoutConsole final : public Console {
 public:
  void Write(std::string_view text) override;
};

}  // namespace cmdline
