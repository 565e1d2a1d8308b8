// An Env whose standard error is a terminal or not, as the test says: for
// what draws a line there and rewrites it in place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace testutil {

// Another Env (the real one unless told) but for its standard error, which
// is a terminal of the width in columns (0: unknown) when terminal is set.
// What is written there is kept in written; once fail_writes is set every
// write fails, as it does once a terminal is gone.
class TerminalEnv : public platform::EnvWrapper {
 public:
  explicit TerminalEnv(bool is_terminal, platform::Env* target = platform::Env::Default())
      : EnvWrapper(target), terminal(is_terminal) {}

  bool StderrIsTerminal() override { return terminal; }
  int StderrColumns() override { return columns; }
  base::Error WriteStandardError(std::string_view text) override {
    if (fail_writes) return base::Error("write stderr: Input/output error", base::ErrorKind::kIO);
    written.append(text);
    return base::Error();
  }

  bool terminal;
  int columns = 0;
  bool fail_writes = false;
  std::string written;
};

}  // namespace testutil
