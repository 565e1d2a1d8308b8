#include "platform/console_line.h"

#include <utility>

#include "base/wipe.h"

namespace platform {

base::Result<std::string> ReadConsoleLine(SequentialFile* in) {
  // A password: no copy of it stays behind in storage the line outgrew.
  std::string line = base::SecretBuffer();
  bool got_any = false;
  for (;;) {
    char c;
    base::Result<size_t> got = in->Read(&c, 1);
    if (!got.err.ok() || got.value == 0) break;
    got_any = true;
    if (c == '\n') break;
    if (c != '\r') base::SecretAppend(&line, c);
    base::WipeBytes(&c, 1);
  }
  if (!got_any) return {{}, base::Error("console: end of input", base::ErrorKind::kIO)};
  return {std::move(line), base::Error()};
}

}  // namespace platform
