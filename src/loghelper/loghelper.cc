/*
 * Writes time-stamped log lines and ends the process when an error asks for it. EndOnError picks
 * between the two enders, by the error's source first and its kind second; both return at once on
 * an empty error and otherwise write to standard error before they exit.
 */
#include "loghelper/loghelper.h"

#include <cstdio>

#include "base/utf8.h"

namespace loghelper {

std::string FormatLogLine(const platform::CivilTime& t, std::string_view text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  std::string line = stamp;
  base::AppendEscapingInvalidUtf8(&line, text);
  // The stamp is in front, so line is never empty and back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  return line;
}

void FatalErr(const base::Error& err) {
  if (!IsErr(err)) return;
  platform::WriteStderr(FormatLogLine(platform::Env::Default()->NowLocal(), err.message()));
  platform::ExitNow(1);
}

void PanicErr(const base::Error& err, const char* file, int line, const char* function) {
  if (!IsErr(err)) return;
  platform::WriteStderr(FormatLogLine(platform::Env::Default()->NowLocal(), err.message()));
  std::string report = "panic: " + base::EscapeInvalidUtf8(err.message());
  if (report.back() != '\n') report += '\n';
  report += "\nat ";
  report += file;
  report += ':';
  report += std::to_string(line);
  report += " in ";
  report += function;
  report += '\n';
  platform::WriteStderr(report);
  platform::ExitNow(2);
}

void EndOnError(const StopError& stop, const char* file, int line, const char* function) {
  if (stop.ok()) return;
  // Does not return here, since stop holds an error, so a kRun error never reaches the switch.
  if (stop.source == ErrorSource::kRun) FatalErr(stop.err);
  switch (stop.err.kind()) {
    case base::ErrorKind::kMalformed:
    case base::ErrorKind::kExhausted:
    case base::ErrorKind::kInvalidArgument:
      FatalErr(stop.err);
      return;
    default:
      PanicErr(stop.err, file, line, function);
      return;
  }
}

}  // namespace loghelper
