// The platform layer: every facility of the operating system that the
// programs use (files and directories, the clock, random bytes, the console)
// goes through Env. env_posix.cc and env_win32.cc implement it; nothing else
// in the project includes an OS header.
//
// Tests use Env::Default() against temporary directories, and derive from Env
// where a fault must be injected (a write that fails, a disk that fills up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

using base::Error;
using base::Result;

// A file read from its start to its end.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to n bytes into buf. Returns the number read; 0 at end of file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The file's size when it was opened, where the platform can tell.
  virtual Result<uint64_t> Size() { return {0, Error("size unknown")}; }
};

// A file written from its start. Data appended is buffered by the caller's
// choice of Flush; Close flushes what is left.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Append(std::string_view data) = 0;
  // Hands everything appended so far to the operating system.
  virtual Error Flush() = 0;
  virtual Error Close() = 0;
};

// Local calendar time, as the operator's clock shows it.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct DirEntry {
  std::string name;
  // Modification time in nanoseconds since 1970-01-01 00:00 UTC.
  int64_t mtime_unix_ns = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment of the real operating system. Never freed.
  static Env* Default();

  // --- Files and directories. Error texts name the operation, the path and
  // the system's reason, e.g. "open config.json: No such file or directory".

  virtual Result<std::string> ReadFile(const std::filesystem::path& path) = 0;
  // Fails with ErrorKind::kNotFound when nothing exists at path.
  virtual Error Exists(const std::filesystem::path& path) = 0;
  // Creates path holding data with the given permission bits; fails if
  // anything already exists at path, so an existing file is never replaced.
  virtual Error CreateExclusive(const std::filesystem::path& path, std::string_view data,
                                int mode) = 0;
  // Replaces path durably: write() fills a temporary file in the same
  // directory, which is then flushed to disk, renamed over path, and the
  // directory flushed. On failure (write()'s included) path is left as it was.
  virtual Error ReplaceDurably(const std::filesystem::path& path, int mode,
                               const std::function<Error(WritableFile*)>& write) = 0;
  virtual Result<std::unique_ptr<SequentialFile>> OpenSequential(
      const std::filesystem::path& path) = 0;
  // Creates path, or truncates it when it exists.
  virtual Result<std::unique_ptr<WritableFile>> CreateTruncate(
      const std::filesystem::path& path) = 0;
  virtual Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& path) = 0;
  // Creates one directory; its parent must exist and path must not.
  virtual Error CreateDir(const std::filesystem::path& path) = 0;
  // Renames from to to, replacing a file at to.
  virtual Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes path and everything beneath it. The C++ library does this alike on
  // every platform.
  virtual Error RemoveAll(const std::filesystem::path& path);

  // --- Clock.
  virtual int64_t NowUnixNanos() = 0;
  virtual CivilTime NowLocal() = 0;
  // The moment that the local clock shows as t, in seconds since 1970-01-01
  // 00:00 UTC. Fields outside their ranges are normalised (day 0 is the last
  // day of the previous month). Fails when the moment cannot be represented.
  virtual Result<int64_t> LocalToUnixSeconds(const CivilTime& t) = 0;

  // --- Random bytes from the operating system's cryptographic source.
  virtual Error RandomBytes(void* buf, size_t n) = 0;

  // --- Console. Reads one line from the console with echo switched off and
  // restores the previous mode. Fails when standard input is not a console.
  virtual Result<std::string> ReadPasswordNoEcho() = 0;
};

// Writes text to standard output / standard error, unbuffered.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Ends the process at once with the given status; no destructors run.
[[noreturn]] void ExitNow(int status);

}  // namespace platform
