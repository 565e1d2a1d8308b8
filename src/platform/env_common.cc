// The parts of the platform layer that the C and C++ libraries serve alike on
// every platform: ending the process, and removing a directory tree where the
// platform has nothing better.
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
  if (ec) return Error("remove " + path.string() + ": " + ec.message(), base::ErrorKind::kIO);
  return Error();
}

[[noreturn]] void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace platform
