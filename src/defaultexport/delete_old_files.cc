#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "defaultexport/default_export.h"

namespace defaultexport {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// The moment the local clock showed days calendar days before now, at the
// same time of day, in seconds since 1970; none when it cannot be
// represented, which leaves nothing old enough to remove.
std::optional<int64_t> CutOffSeconds(platform::Env* env, int64_t days) {
  platform::CivilTime t = env->NowLocal();
  if (days > static_cast<int64_t>(t.day) - INT_MIN) return std::nullopt;
  t.day = static_cast<int>(t.day - days);
  auto [seconds, err] = env->LocalToUnixSeconds(t);
  if (!err.ok()) return std::nullopt;
  return seconds;
}

// Whole seconds since 1970, rounded towards the past.
int64_t FloorSeconds(int64_t unix_ns) {
  int64_t s = unix_ns / kNanosPerSecond;
  return unix_ns % kNanosPerSecond < 0 ? s - 1 : s;
}

base::Error RemoveOlder(platform::Env* env, const std::filesystem::path& dir,
                        std::optional<int64_t> cut_off) {
  auto [entries, err] = env->ListDir(dir);
  if (!err.ok()) return err;
  if (!cut_off) return {};
  for (const platform::DirEntry& entry : entries) {
    // With a cut-off in whole seconds, ns < cut_off * 1e9 exactly when the
    // floored seconds are below it; this form cannot overflow.
    if (FloorSeconds(entry.mtime_unix_ns) < *cut_off)
      (void)env->RemoveAll(dir / platform::PathFromUtf8(entry.name));
  }
  return {};
}

}  // namespace

base::Error DeleteOldFiles(platform::Env* env, const workspace::Workspace& workspace,
                           int64_t days) {
  if (days < 1) return {};
  std::optional<int64_t> cut_off = CutOffSeconds(env, days);
  if (base::Error err = RemoveOlder(env, workspace.Archive(), cut_off); !err.ok()) return err;
  return RemoveOlder(env, workspace.Logs(), cut_off);
}

base::Error CheckOldFileDirs(platform::Env* env, const workspace::Workspace& workspace,
                             int64_t days) {
  if (days < 1) return {};
  for (const std::filesystem::path& dir : {workspace.Archive(), workspace.Logs()}) {
    if (base::Error err = env->ListDir(dir).err; !err.ok()) return err;
  }
  return {};
}

}  // namespace defaultexport
