// The CSV exporter of courier: the export context plus the two separators
// that reading input files and joining repeated columns use. One exists per
// process, built before the menu is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmdline/console.h"
#include "configparser/config_file.h"
#include "defaultexport/default_export.h"
#include "platform/env.h"
#include "workspace/workspace.h"

namespace defaultexport::csv {

// What stopped a pipeline run before its end. The source decides how the
// process ends (EndOnRunError): the crosswalk's failures as the crosswalk's
// own, every other one through FatalErr.
struct [[nodiscard]] RunError {
  enum class Source {
    kRun,        // a directory, a log file, or a post that could not be made
    kCrosswalk,  // the crosswalk could not pair a record number
  };

  base::Error err;  // empty when the run went to its end
  Source source = Source::kRun;

  bool ok() const { return err.ok(); }
};

// The figures of one pipeline run, as its summary line and its summary.csv
// give them. Rows failed are the rows of read_errors that name a row and the
// rows of transmit_errors.
struct RunSummary {
  int64_t files_seen = 0;  // ".csv" entries of outgoing
  int64_t files_archived = 0;
  int64_t rows_done = 0;  // rows posted and answered 201, or copied
  int64_t rows_failed = 0;
  int64_t new_ids = 0;  // Kelvane IDs this run created
  double seconds = 0;

  int64_t FilesFailed() const { return files_seen - files_archived; }
};

struct csvExporter {
  std::unique_ptr<defaultexport::DefaultExport> DefaultExport;
  // The configured csv.delimiter; its first character separates the fields
  // of the files read. Not validated: an unusable one makes every read fail.
  std::string Delimiter;
  // The configured multiSelectSeparator.delimiter; joins repeated columns.
  std::string MultiSelectSeparator;

  // The send pipeline (menu option 1). Reads every ".csv" file in outgoing,
  // checks each record, exchanges its record number for a Kelvane ID and
  // posts it as JSON; logs every problem and post in the run's log tables,
  // prints a line for each, moves every file whose records all went out with
  // status 201 to archive/<timestamp>.<name>, prints "Number of failed
  // files: N" when N > 0, then removes aged entries and writes the logs.
  // Returns early, with the run's logs unwritten, when outgoing cannot be
  // listed, the run's log directory cannot be claimed, a post cannot be made
  // at all (the endpoint is not a URL), the crosswalk fails, or
  // DeleteOldFiles or WriteLogs fails.
  RunError TryExportFiles();
  // TryExportFiles, ending the process on its error (EndOnRunError).
  void ExportFiles();

  // The copy pipeline (menu option 5). Reads the same files the same way and
  // writes each as outgoing_copied_kelvane_ids/<name>.<timestamp>.csv: the
  // distinct header, then one line per record, its fields with the Kelvane
  // ID for a valid record, empty for a failed one. Files without a record_id
  // column get no copy. Archives, counts, cleans up and logs as
  // TryExportFiles does, and returns early for the same reasons; posts
  // nothing.
  RunError TryDuplicateFilesReplaceMrn();
  // TryDuplicateFilesReplaceMrn, ending the process on its error.
  void DuplicateFilesReplaceMrn();

  // The figures of the last pipeline run that went to its end.
  RunSummary last_run;
};

// Whether somebody watches the process's runs: the menu, or -send and -copy.
enum class Attendance { kAttended, kUnattended };

// How long one post may take in an unattended process whose configuration
// sets no responseTimeoutSeconds: such a run must end although the service
// never answers.
inline constexpr std::chrono::seconds kUnattendedResponseTimeout{300};

// The limit on one post: responseTimeoutSeconds when configured; otherwise
// none for the menu, whose operator can stop a run that waits, and
// kUnattendedResponseTimeout for a run nobody attends.
std::chrono::seconds ResponseTimeout(const configparser::ConfigFile& config, Attendance attendance);

// Loads the configuration file and builds the exporter, working in workspace
// through env and printing on console (both must outlive it), its posts
// limited as attendance asks (ResponseTimeout). Any failure ends the process
// (configuration: FatalErr; crosswalk: PanicErr or FatalErr).
std::unique_ptr<csvExporter> NewExporter(const std::filesystem::path& configFileName,
                                         platform::Env* env, cmdline::Console* console,
                                         workspace::Workspace workspace,
                                         Attendance attendance = Attendance::kAttended);

// Ends the process for a pipeline run that stopped early, with the statuses
// and texts the two failures have always had: a crosswalk failure through
// crosslookup::EndOnCrosswalkError (status 2, or 1 for a crosswalk that is
// malformed or full), every other through FatalErr (status 1). Returns when
// the run went to its end. Only the pipelines' entry points call it; a panic
// report names its caller.
void EndOnRunError(const RunError& err, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE(), const char* function = __builtin_FUNCTION());

}  // namespace defaultexport::csv
