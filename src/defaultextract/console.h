// Where harvester's console texts go: its prompts and its outcome line. The
// program prints to standard output; a test keeps the texts to read them.
#pragma once

#include <string_view>

#include "platform/env.h"

namespace defaultextract {

class Console {
 public:
  virtual ~Console() = default;
  // Shows text exactly as given: nothing is added at a line's end.
  virtual void Print(std::string_view text) = 0;
};

// The process's standard output.
class StdoutConsole final : public Console {
 public:
  void Print(std::string_view text) override { platform::WriteStdout(text); }
};

}  // namespace defaultextract
