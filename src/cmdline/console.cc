#include "cmdline/console.h"

#include "platform/env.h"

namespace cmdline {

void Console::PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  Write(line);
}

void StdoutConsole::Write(std::string_view text) { platform::WriteStdout(text); }

}  // namespace cmdline
