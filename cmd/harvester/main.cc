// harvester: runs the configured query on SQL Server and writes its result
// as a CSV file into outgoing, then waits for Enter so that a console window
// opened for it stays readable.
//
// With -passwordFile the run is one that nobody attends (a scheduled task):
// the password comes from the file, nothing is read from standard input, and
// the exit status tells the outcome: 0 for a complete extract, 1 for a failed
// step or an ending through FatalErr.
//
// With -check it extracts nothing: it connects and logs in as a run does,
// asks the server for the columns of the query's result without any row, and
// tells whether harvester can write each one and whether the columns that
// courier needs (record_id, visit_date, after the configuration's
// columnMaps) are there: status 0 when all is well, 3 when not, and as a
// run with a password file ends (status 1, the failed step and its reason on
// standard error) when it cannot ask. It writes nothing in the working
// directory: no extract, no log, no crosswalk, no incremental state.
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
#include <string_view>
#include <vector>

#include "cmdline/console.h"
#include "cmdline/flags.h"
#include "cmdline/line_reader.h"
#include "defaultexport/csv/pipeline.h"
#include "defaultexport/default_export.h"
#include "defaultextract/mssql/extractor.h"
#include "loghelper/loghelper.h"
#include "platform/env.h"
#include "sqlserver/dblib_client.h"
#include "version.h"
#include "workspace/workspace.h"

namespace {

constexpr char kPasswordFileFlag[] = "passwordFile";
constexpr char kCheckFlag[] = "check";
constexpr cmdline::FlagSpec kFlags[] = {
    cmdline::kConfigFileFlag,
    cmdline::kVersionFlag,
    {kPasswordFileFlag, cmdline::FlagKind::kString,
     "The file whose first line is the SQL Server password, for a run that nobody attends: "
     "nothing is asked and there is no closing wait"},
    {kCheckFlag, cmdline::FlagKind::kBool,
     "Check the query's columns on the server and exit, extracting nothing: exit status 0 when "
     "harvester can write them all and record_id and visit_date are among them, 3 when not"},
};

constexpr char kExtractCompleted[] = "Extract completed. Check the 'outgoing' directory.";
constexpr char kSomethingWentWrong[] = "Something went wrong. Check the 'logs' directory.";
constexpr char kPressEnter[] = "Press Enter to close this window . . .";
constexpr char kNoCoreDumps[] = "the password cannot be kept out of crash dumps: ";

// The exit status of a check that found a problem with the columns.
constexpr int kCheckFailedStatus = 3;
constexpr char kCheckColumnsHeading[] = "Columns of the query's result:";
constexpr char kCannotWrite[] = ": harvester cannot write this type as text";
constexpr char kCheckPassed[] =
    "Check passed: harvester can write every column, and record_id and visit_date are there.";
constexpr char kCheckFailed[] = "Check failed: see the lines above.";

// Asks the server for the query's columns and tells the operator what a run
// would make of them; returns the exit status.
int CheckColumns(defaultextract::mssql::mssqlExtractor& extractor, cmdline::Console& console,
                 const std::string& config_file) {
  defaultextract::mssql::DescribedColumns described = extractor.DescribeColumns();
  if (!described.err.ok()) {
    loghelper::FatalErr(base::Error(
        std::string(described.failed_step) + ": " + described.err.message(), described.err.kind()));
  }
  std::vector<std::string> header;
  for (const sqlserver::ColumnDescription& column : described.columns) {
    header.push_back(column.name);
  }
  std::vector<std::string> renamed = header;
  defaultexport::TransformHeaderRow(extractor.column_maps, renamed);
  bool fine = true;
  console.PrintLine(kCheckColumnsHeading);
  for (size_t i = 0; i < described.columns.size(); ++i) {
    const sqlserver::ColumnDescription& column = described.columns[i];
    std::string line = "Column " + std::to_string(i + 1) + ": " +
                       (column.name.empty() ? "(no name)" : column.name) + ", " + column.type;
    if (renamed[i] != header[i]) line += ", read by courier as " + renamed[i];
    if (!column.writable) {
      line += kCannotWrite;
      fine = false;
    }
    console.PrintLine(line);
  }
  for (std::string_view name :
       defaultexport::csv::MissingNeededNames(extractor.column_maps, header)) {
    console.PrintLine("Missing column: " + std::string(name) +
                      ". courier needs it in every file: name a column so in the query, or "
                      "rename one to it with columnMaps in " +
                      config_file);
    fine = false;
  }
  console.PrintLine(fine ? kCheckPassed : kCheckFailed);
  return fine ? 0 : kCheckFailedStatus;
}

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
  const bool check = flags.Bool(kCheckFlag);
  platform::Env* env = platform::Env::Default();
  cmdline::LineReader input(platform::StandardInput());
  // The process's working directory.
  const workspace::Workspace workspace;
  auto driver = sqlserver::NewDbLibDriver(env);
  defaultextract::mssql::NewExtractorResult made = defaultextract::mssql::NewExtractor(
      flags.String(cmdline::kConfigFlag), env, workspace, &console, &input, driver.get(),
      unattended ? std::optional<std::filesystem::path>(password_file) : std::nullopt,
      check ? defaultextract::mssql::Purpose::kCheck : defaultextract::mssql::Purpose::kRun);
  loghelper::EndOnError(made.err);
  if (check) return CheckColumns(*made.value, console, flags.String(cmdline::kConfigFlag));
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
