// The three error helpers that decide what an error does: IsErr tests it,
// FatalErr logs it and exits with status 1, PanicErr logs it, reports where it
// happened and exits with status 2. Both enders run no clean-up of the
// program's own: run logs gathered so far are not written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace loghelper {

inline bool IsErr(const base::Error& err) { return !err.ok(); }

// Returns when err is empty; otherwise writes the log line to standard error
// and ends the process with exit status 1.
void FatalErr(const base::Error& err);

// Returns when err is empty; otherwise writes the log line, then a report
// holding the text and the place of the call (filled in by the compiler), and
// ends the process with exit status 2.
void PanicErr(const base::Error& err, const char* file = __builtin_FILE(),
              int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// "YYYY/MM/DD HH:MM:SS text", ended by a line feed unless text ends with one.
// The text may come from outside the program (a server, the system): a byte
// of it that is not UTF-8 is written as an escape, "\xF4" (base/utf8.h).
std::string FormatLogLine(const platform::CivilTime& t, std::string_view text);

}  // namespace loghelper
