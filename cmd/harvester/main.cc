// harvester: runs the configured query on SQL Server and writes its result
// as a CSV file into outgoing, then waits for Enter so that a console window
// opened for it stays readable.
//
// With -passwordFile the run is one that nobody attends (a scheduled task):
// the password comes from the file, nothing is read from standard input, and
// the exit status tells the outcome: 0 for a complete extract, 1 for a failed
// step or an ending through FatalErr.
//
// Every ending of the process other than the normal one is decided here,
// through the one exit table both programs share (loghelper::EndOnError):
// crash dumps that cannot be turned off, refused credentials of an
// unattended run and a run that returns an error (status 1, before the
// outcome line), and a crosswalk that cannot be opened or created (status 2,
// or 1, as its kind asks).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cmdline/console.h"
#include "cmdline/flags.h"
#include "cmdline/line_reader.h"
#include "defaultextract/mssql/extractor.h"
#include "loghelper/loghelper.h"
#include "platform/env.h"
#include "sqlserver/dblib_client.h"
#include "version.h"
#include "workspace/workspace.h"

namespace {

constexpr char kPasswordFileFlag[] = "passwordFile";
constexpr cmdline::FlagSpec kFlags[] = {
    cmdline::kConfigFileFlag,
    cmdline::kVersionFlag,
    {kPasswordFileFlag, cmdline::FlagKind::kString,
     "The file whose first line is the SQL Server password, for a run that nobody attends: "
     "nothing is asked and there is no closing wait"},
};

constexpr char kExtractCompleted[] = "Extract completed. Check the 'outgoing' directory.";
constexpr char kSomethingWentWrong[] = "Something went wrong. Check the 'logs' directory.";
constexpr char kPressEnter[] = "Press Enter to close this window . . .";
constexpr char kNoCoreDumps[] = "the password cannot be kept out of crash dumps: ";

// "Rows extracted: 1234 in 5.6 s"
std::string Figures(uint64_t rows, int64_t elapsed_ns) {
  char text[80];
  std::snprintf(text, sizeof text, "Rows extracted: %llu in %.1f s",
                static_cast<unsigned long long>(rows),
                static_cast<double>(elapsed_ns > 0 ? elapsed_ns : 0) / 1e9);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the password is read: no crash dump of the process may hold it.
  // After the login every copy the program holds is overwritten as well
  // (base/wipe.h).
  if (base::Error err = platform::DisableCoreDumps(); !err.ok()) {
    loghelper::EndOnError({base::Error(kNoCoreDumps + err.message(), err.kind())});
  }
  const cmdline::ParsedFlags flags = cmdline::FlagsOrExit(argc, argv, "harvester", kFlags);
  cmdline::StdoutConsole console;
  if (flags.Bool(cmdline::kVersionFlagName)) {
    console.PrintLine("harvester " KEL_VERSION);
    return 0;
  }
  // As the configuration file's name, a path in the system's encoding.
  const std::string password_file = flags.String(kPasswordFileFlag);
  const bool unattended = flags.Given(kPasswordFileFlag);
  platform::Env* env = platform::Env::Default();
  cmdline::LineReader input(platform::StandardInput());
  // The process's working directory.
  const workspace::Workspace workspace;
  auto driver = sqlserver::NewDbLibDriver(env);
  defaultextract::mssql::NewExtractorResult made = defaultextract::mssql::NewExtractor(
      flags.String(cmdline::kConfigFlag), env, workspace, &console, &input, driver.get(),
      unattended ? std::optional<std::filesystem::path>(password_file) : std::nullopt);
  loghelper::EndOnError(made.err);
  const int64_t started_ns = env->NowUnixNanos();
  const base::Result<bool> extracted = made.value->ExtractFiles();
  loghelper::EndOnError({extracted.err});
  if (extracted.value) {
    console.PrintLine(kExtractCompleted);
    console.PrintLine(Figures(made.value->rows_extracted, env->NowUnixNanos() - started_ns));
    if (made.value->incremental_outcome) {
      console.PrintLine(
          defaultextract::mssql::IncrementalOutcomeLine(*made.value->incremental_outcome));
    }
  } else {
    console.PrintLine(kSomethingWentWrong);
  }
  if (unattended) return extracted.value ? 0 : 1;
  console.Write("\n");
  console.Write(kPressEnter);
  std::string line;
  (void)input.ReadLine(&line);
  return 0;
}
