// The parts of the platform layer that the C and C++ libraries serve alike on
// every platform: standard output and error, ending the process, removing a
// directory tree.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/env.h"

namespace platform {

Error SequentialFile::Skip(uint64_t n) {
  char buf[4096];
  while (n > 0) {
    Result<size_t> got = Read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
    if (!got.err.ok()) return got.err;
    if (got.value == 0) return Error();
    n -= got.value;
  }
  return Error();
}

Error Env::RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path.string() + ": " + ec.message());
  return Error();
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace platform
