// A Console that keeps everything written to it, for tests that read what a
// program would have shown the operator.
#pragma once

#include <string>
#include <string_view>

#include "cmdline/console.h"

namespace testutil {

// Keeps everything written, in order, in text.
class StringConsole final : public cmdline::Console {
 public:
  void Write(std::string_view data) override { text.append(data); }

  std::string text;
};

}  // namespace testutil
