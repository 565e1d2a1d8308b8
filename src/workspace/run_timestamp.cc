#include "workspace/run_timestamp.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/civil_date.h"

namespace workspace {

std::string FormatRunTimestamp(const platform::CivilTime& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d%02d%02d%02d", static_cast<long long>(t.year),
                t.month, t.day, t.hour, t.minute, t.second);
  return stamp;
}

platform::CivilTime NextSecond(platform::CivilTime t) {
  if (++t.second < 60) return t;
  t.second = 0;
  if (++t.minute < 60) return t;
  t.minute = 0;
  if (++t.hour < 24) return t;
  t.hour = 0;
  if (++t.day <= base::DaysInMonth(t.year, t.month)) return t;
  t.day = 1;
  if (++t.month <= 12) return t;
  t.month = 1;
  ++t.year;
  return t;
}

base::Result<std::string> ClaimRunTimestamp(platform::Env* env,
                                            const std::filesystem::path& logs_dir,
                                            platform::CivilTime now, const SecondTaken& taken) {
  platform::CivilTime t = now;
  for (int later = 0;; ++later, t = NextSecond(t)) {
    std::string timestamp = FormatRunTimestamp(t);
    const std::filesystem::path dir = logs_dir / timestamp;
    base::Error err = env->CreateDir(dir);
    if (err.ok()) {
      if (!taken || !taken(timestamp)) return {std::move(timestamp), base::Error()};
      // Ours, but the second is spent otherwise; nobody else enters the
      // directory meanwhile.
      (void)env->RemoveAll(dir);
    } else if (!env->Exists(dir).ok()) {
      // Only a directory that exists already sends the run to the next
      // second.
      return {{}, std::move(err)};
    }
    if (later == kMaxLaterSeconds) {
      return {{},
              base::Error("no free second for a run's log directory in " + logs_dir.string() +
                              " within an hour of " + FormatRunTimestamp(now),
                          base::ErrorKind::kExhausted)};
    }
  }
}

}  // namespace workspace
