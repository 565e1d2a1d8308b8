// The run timestamp, and how a run of either program makes its second its
// own. Both programs keep their run logs under logs/<timestamp>, and
// harvester names its extract after the same second, so two runs that start
// in one second (two harvesters, or a harvester and a courier, in one
// working directory) must not take the same one: each claims a second by
// creating its log directory, which only one process can do, and a run that
// finds the second taken takes the next free one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace workspace {

// The run timestamp: "YYYYMMDDhhmmss", fourteen digits (hour 00..23), taken
// once at the start of a run. It names the run's log directory and is part
// of the names of the files the run extracts, copies and archives. A year
// beyond 9999 takes more digits; the clock never shows one.
std::string FormatRunTimestamp(const platform::CivilTime& t);

// The calendar's next second after t (no time zone involved: the result only
// names files).
platform::CivilTime NextSecond(platform::CivilTime t);

// How many seconds past the clock's a run goes looking for a free one
// before it gives up.
inline constexpr int kMaxLaterSeconds = 3600;

// Tells whether the second of this timestamp is taken by something other
// than a log directory (an extract named after it).
using SecondTaken = std::function<bool(const std::string& timestamp)>;

// Claims a second for a run: from the second of now on, the first for which
// this call creates logs_dir/<timestamp> and which taken (when given) does
// not report as taken; a directory created for a second that taken reports
// is removed again. The claim holds as long as the directory exists, so a
// run that writes no logs removes it once whatever it named after the second
// is in place. Fails with the error of creating the directory when that
// fails for another reason than its existing (ErrorKind::kNotFound when
// logs_dir is missing), or when no second is free within kMaxLaterSeconds.
base::Result<std::string> ClaimRunTimestamp(platform::Env* env,
                                            const std::filesystem::path& logs_dir,
                                            platform::CivilTime now,
                                            const SecondTaken& taken = nullptr);

}  // namespace workspace
