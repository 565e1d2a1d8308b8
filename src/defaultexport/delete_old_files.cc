#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "defaultexport/default_export.h"
#include "loghelper/loghelper.h"

namespace defaultexport {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The moment the local clock showed days calendar days before now, at the
// same time of day, in seconds since 1970; none when it cannot be
// represented, which leaves nothing old enough to remove.
std::optional<int64_t> cutOffSeconds(platform::Env* env, int64_t days) {
  platform::CivilTime t = env->NowLocal();
  if (days > static_cast<int64_t>(t.day) - INT_MIN) return std::nullopt;
  t.day = static_cast<int>(t.day - days);
  auto [seconds, err] = env->LocalToUnixSeconds(t);
  if (!err.ok()) return std::nullopt;
  return seconds;
}

// Whole seconds since 1970, rounded towards the past.
int64_t floorSeconds(int64_t unix_ns) {
  int64_t s = unix_ns / kNanosPerSecond;
  return unix_ns % kNanosPerSecond < 0 ? s - 1 : s;
}

void removeOlder(platform::Env* env, const std::filesystem::path& dir,
                 std::optional<int64_t> cut_off) {
  auto [entries, err] = env->ListDir(dir);
  loghelper::FatalErr(err);
  if (!cut_off) return;
  for (const platform::DirEntry& entry : entries) {
    // With a cut-off in whole seconds, ns < cut_off * 1e9 exactly when the
    // floored seconds are below it; this form cannot overflow.
    if (floorSeconds(entry.mtime_unix_ns) < *cut_off)
      (void)env->RemoveAll(dir / platform::PathFromUtf8(entry.name));
  }
}

}  // namespace

void DefaultExport::DeleteOldFiles() {
  if (DaysToKeepFiles < 1) return;
  std::optional<int64_t> cut_off = cutOffSeconds(env, DaysToKeepFiles);
  removeOlder(env, ArchiveDirname, cut_off);
  removeOlder(env, LogsDirname, cut_off);
}

}  // namespace defaultexport
