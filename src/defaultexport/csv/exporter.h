// The CSV exporter of courier: the export context plus the two separators
// that reading input files and joining repeated columns use. One exists per
// process, built before the menu is shown; nothing in it is replaced
// afterwards.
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
#include "loghelper/loghelper.h"
#include "platform/env.h"
#include "webservice/client.h"
#include "workspace/workspace.h"

namespace defaultexport::csv {

// The figures of one pipeline run, as its summary line and its summary.csv
// give them. Rows failed are the rows of read_errors that name a row and the
// rows of transmit_errors.
struct RunSummary {
  int64_t files_seen = 0;  // ".csv" entries of outgoing
  int64_t files_archived = 0;
  int64_t rows_done = 0;  // rows posted and answered 201, or copied
  int64_t rows_failed = 0;
  // Rows passed over because an earlier run's post of them was accepted
  // (skipAcceptedRows).
  int64_t rows_skipped = 0;
  int64_t new_ids = 0;  // Kelvane IDs this run created
  double seconds = 0;

  int64_t FilesFailed() const { return files_seen - files_archived; }
};

// What one pipeline run did: its figures, when it went to its end, or what
// stopped it before (the source says how the process ends:
// loghelper::EndOnError).
struct [[nodiscard]] RunResult {
  RunSummary summary;
  loghelper::StopError stop;

  bool ok() const { return stop.ok(); }
};

// What a check found: the figures of its walk (files archived: those a send
// would archive; new IDs: the distinct record numbers the crosswalk lacks),
// whether the endpoint was reachable, or what stopped it, as it would stop a
// send.
struct [[nodiscard]] CheckResult {
  RunSummary summary;
  bool endpoint_reachable = false;
  loghelper::StopError stop;

  bool ok() const { return stop.ok(); }
  // Every file would be sent whole and archived, and the endpoint answers.
  bool Passed() const { return summary.FilesFailed() == 0 && endpoint_reachable; }
};

class csvExporter {
 public:
  // Takes the context for good.
  csvExporter(std::unique_ptr<defaultexport::DefaultExport> context, std::string delimiter,
              std::string multi_select_separator)
      : DefaultExport(std::move(context)),
        Delimiter(std::move(delimiter)),
        MultiSelectSeparator(std::move(multi_select_separator)) {}

  const std::unique_ptr<defaultexport::DefaultExport> DefaultExport;
  // The configured csv.delimiter; its first character separates the fields
  // of the files read. Not validated: an unusable one makes every read fail.
  const std::string Delimiter;
  // The configured multiSelectSeparator.delimiter; joins repeated columns.
  const std::string MultiSelectSeparator;

  // The send pipeline (menu option 1). Reads every ".csv" file in outgoing,
  // checks each record, exchanges its record number for a Kelvane ID and
  // posts it as JSON; logs every problem and post in the run's log tables,
  // prints a line for each, moves every file whose records all went out with
  // status 201 to archive/<timestamp>.<name>, prints "Number of failed
  // files: N" when N > 0, then removes aged entries and writes the logs.
  // Stops early, with the run's logs unwritten, when outgoing cannot be
  // listed, the run's log directory cannot be claimed, a post cannot be made
  // at all (the endpoint is not a URL), the crosswalk fails, or
  // DeleteOldFiles or WriteLogs fails.
  RunResult TryExportFiles();
  // TryExportFiles, ending the process on what stops it
  // (loghelper::EndOnError); returns the run's figures.
  RunSummary ExportFiles();

  // The copy pipeline (menu option 5). Reads the same files the same way and
  // writes each as outgoing_copied_kelvane_ids/<name>.<timestamp>.csv: the
  // distinct header, then one line per record, its fields with the Kelvane
  // ID for a valid record, empty for a failed one. Files without a record_id
  // column get no copy. Archives, counts, cleans up and logs as
  // TryExportFiles does, and stops early for the same reasons; posts
  // nothing.
  RunResult TryDuplicateFilesReplaceMrn();
  // TryDuplicateFilesReplaceMrn, ending the process on what stops it.
  RunSummary DuplicateFilesReplaceMrn();

  // The check of a site (courier -check), for an exporter whose crosswalk
  // was opened for look-ups only. Prints what it found about the crosswalk's
  // files, then reads every ".csv" file in outgoing as the send does and
  // prints each row that would fail ("<name> row <n>: <text>", the send's
  // console text), each problem of a whole file, and a line per file; then
  // its summary, and whether the endpoint accepts a connection (over TLS
  // with a trusted certificate), posting nothing. Changes nothing at the
  // site: no pair, post, archive, log or removal (RunMode::kCheck). Stops
  // early where a send would stop before its first post: outgoing, archive
  // or logs cannot be listed.
  CheckResult TryCheckFiles();
  // TryCheckFiles, ending the process on what stops it.
  CheckResult CheckFiles();
};

// Whether somebody watches the process's runs: the menu, or -send, -copy and
// -check.
enum class Attendance { kAttended, kUnattended };

// How long one post may take in an unattended process whose configuration
// sets no responseTimeoutSeconds: such a run must end although the service
// never answers.
inline constexpr std::chrono::seconds kUnattendedResponseTimeout{300};

// The limit on one post: responseTimeoutSeconds when configured; otherwise
// none for the menu, whose operator can stop a run that waits, and
// kUnattendedResponseTimeout for a run nobody attends.
std::chrono::seconds ResponseTimeout(const configparser::ExportSettings& settings,
                                     Attendance attendance);

// Loads the configuration file and builds the exporter, working in workspace
// through env and printing on console (both must outlive it), with the web
// service client that make_client makes, its posts limited as attendance
// asks (ResponseTimeout), and the crosswalk opened as opening asks. Any
// failure ends the process (configuration: FatalErr; crosswalk: PanicErr or
// FatalErr).
std::unique_ptr<csvExporter> NewExporter(
    const std::filesystem::path& configFileName, platform::Env* env, cmdline::Console* console,
    workspace::Workspace workspace, Attendance attendance = Attendance::kAttended,
    const defaultexport::ClientFactory& make_client = webservice::NewClient,
    defaultexport::CrosswalkOpening opening = defaultexport::CrosswalkOpening::kOpenOrCreate);

}  // namespace defaultexport::csv
