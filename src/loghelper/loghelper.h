// The three error helpers that decide what an error does: IsErr tests it,
// FatalErr logs it and exits with status 1, PanicErr logs it, reports where it
// happened and exits with status 2. Both enders run no clean-up of the
// program's own: run logs gathered so far are not written. EndOnError is the
// one table, used by both programs, of how an error that stops a run or a
// start-up ends the process.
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

// Where an error that stops a program came from, which decides how it ends.
enum class ErrorSource {
  // A directory, a file, the configuration, the credentials, a post that
  // could not be made: FatalErr.
  kRun,
  // The crosswalk or its key file: by the error's kind (EndOnError).
  kCrosswalk,
};

// What stopped a run or a start-up, and where it came from; empty when
// nothing did.
struct [[nodiscard]] StopError {
  base::Error err;
  ErrorSource source = ErrorSource::kRun;

  bool ok() const { return err.ok(); }
};

// Returns when stop is empty. Otherwise ends the process as the table says:
//   kRun                                                   FatalErr, status 1
//   kCrosswalk, a text that is not a crosswalk (kMalformed), a full
//     crosswalk (kExhausted), a refused record number
//     (kInvalidArgument)                                   FatalErr, status 1
//   kCrosswalk, any other kind: the key file, the cipher,
//     the crosswalk's files                                PanicErr, status 2
// A panic report names the caller.
void EndOnError(const StopError& stop, const char* file = __builtin_FILE(),
                int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

// "YYYY/MM/DD HH:MM:SS text", ended by a line feed unless text ends with one.
// The text may come from outside the program (a server, the system): a byte
// of it that is not UTF-8 is written as an escape, "\xF4" (base/utf8.h).
std::string FormatLogLine(const platform::CivilTime& t, std::string_view text);

}  // namespace loghelper
