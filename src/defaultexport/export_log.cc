#include <cstdint>
#include <filesystem>
#include <utility>

#include "defaultexport/default_export.h"
#include "loghelper/loghelper.h"

namespace defaultexport {
namespace {

// How many seconds after the clock's a run may go looking for a free log
// directory before giving up.
constexpr int kMaxLaterSeconds = 3600;

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The calendar's next second after t (no time zone involved: the result only
// names a directory).
platform::CivilTime NextSecond(platform::CivilTime t) {
  if (++t.second < 60) return t;
  t.second = 0;
  if (++t.minute < 60) return t;
  t.minute = 0;
  if (++t.hour < 24) return t;
  t.hour = 0;
  if (++t.day <= DaysInMonth(t.year, t.month)) return t;
  t.day = 1;
  if (++t.month <= 12) return t;
  t.month = 1;
  ++t.year;
  return t;
}

}  // namespace

base::Result<std::string> DefaultExport::ClaimRunTimestamp() {
  platform::CivilTime t = env->NowLocal();
  for (int later = 0;; ++later) {
    std::string timestamp = loghelper::FormatRunTimestamp(t);
    const std::filesystem::path dir = workspace.RunLogs(timestamp);
    base::Error err = env->CreateDir(dir);
    if (err.ok()) return {std::move(timestamp), base::Error()};
    // Only a directory that exists already sends the run to the next second.
    if (later == kMaxLaterSeconds || !env->Exists(dir).ok()) return {{}, std::move(err)};
    t = NextSecond(t);
  }
}

void DefaultExport::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExportLogs, fileName, std::move(header));
}

void DefaultExport::AddExportDetail(const std::string& fileName,
                                    std::vector<std::string> exportDetail) {
  // A run over a large file would otherwise hold its whole log in memory.
  runlog::AddRow(&ExportLogs, fileName, std::move(exportDetail), {env, workspace.Logs()});
}

base::Error DefaultExport::WriteLogs(const std::string& timestamp) {
  return runlog::WriteTablesIn(env, workspace.RunLogs(timestamp), ExportLogs);
}

}  // namespace defaultexport
