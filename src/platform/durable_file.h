// Writing files so that a crash, a full disk or a failed step never leaves a
// half-written file under its final name, built on Env's primitives (the
// LevelDB way: a temporary file in the same directory, flushed to disk,
// renamed into place, the directory flushed).
//
// Temporary files are named "<final name>.<16 hexadecimal digits>.tmp",
// unique to each call. One left behind by a process that stopped mid-write
// is its caller's to remove (IsTemporaryOf tells them).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace platform {

inline constexpr std::string_view kTempSuffix = ".tmp";

// What ReplaceDurably did. replaced is true once path holds the new content,
// even when err reports that flushing the directory after the rename failed:
// the new file is then in place but may not survive a power loss.
struct [[nodiscard]] ReplaceResult {
  Error err;
  bool replaced = false;
};

// Creates path holding data with the permission bits mode, atomically: data
// is written and flushed under a temporary name, then put in place without
// ever replacing anything at path. So path holds either nothing or all of
// data, whenever the process stops. Returns false, and no error, when
// something already exists at path; it is left alone.
Result<bool> CreateExclusive(Env* env, const std::filesystem::path& path, std::string_view data,
                             int mode);

// Replaces path durably: write() fills a temporary file (permission bits
// mode) in path's directory, which is flushed to disk, renamed over path,
// and the directory flushed. When a step up to the rename fails (write()'s
// included), path is left as it was and the temporary file is removed; see
// ReplaceResult for a failure after it.
ReplaceResult ReplaceDurably(Env* env, const std::filesystem::path& path, int mode,
                             const std::function<Error(WritableFile*)>& write);

// Whether name is the name of a temporary file of the file named file.
bool IsTemporaryOf(std::string_view name, std::string_view file);

}  // namespace platform
