#include "platform/console_line.h"

#include <utility>

namespace platform {

base::Result<std::string> ReadConsoleLine(SequentialFile* in) {
  std::string line;
  bool got_any = false;
  for (;;) {
    char c;
    base::Result<size_t> got = in->Read(&c, 1);
    if (!got.err.ok() || got.value == 0) break;
    got_any = true;
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  if (!got_any) return {{}, base::Error("console: end of input", base::ErrorKind::kIO)};
  return {std::move(line), base::Error()};
}

}  // namespace platform
