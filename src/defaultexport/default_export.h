// The export context of courier: the state built once at start that every
// menu operation works on. One exists per process and lives until it ends;
// everything in it is given when it is made and never replaced.
//
// What one pipeline run gathers (its log tables, its figures) belongs to the
// run (RunLogs), not to the context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmdline/console.h"
#include "configparser/config_file.h"
#include "crosslookup/lookup_map.h"
#include "platform/env.h"
#include "runlog/log_table.h"
#include "webservice/client.h"
#include "workspace/workspace.h"

namespace defaultexport {

// One run-log table: a header row and detail rows. A row is written with
// exactly its own fields, whatever the header's width.
using ExportLog = runlog::LogTable;

// The log tables of one pipeline run, written at its end as
// logs/<timestamp>/<name>.csv; a run makes its own and drops them at its end.
class RunLogs {
 public:
  // Reaches the file system through env (which must outlive the logs) in
  // workspace.
  RunLogs(platform::Env* env, workspace::Workspace workspace)
      : env_(env), workspace_(std::move(workspace)) {}

  // The run's tables, by table name (also their file's base name).
  std::map<std::string, ExportLog> ExportLogs;

  // Registers a table with this header and no rows, replacing one of the
  // same name.
  void AddLogFile(const std::string& fileName, std::vector<std::string> header);
  // Appends a row to the registered table fileName. Beyond a bounded size a
  // table's rows wait for WriteLogs in a temporary file in logs.
  void AddExportDetail(const std::string& fileName, std::vector<std::string> exportDetail);
  // Takes the run timestamp from the local clock and claims the run's log
  // directory by creating logs/<timestamp> (workspace::ClaimRunTimestamp):
  // when that second is taken by another run of either program, the next
  // free one. The error is that of creating the directory when it fails for
  // another reason.
  base::Result<std::string> ClaimRunTimestamp();
  // Writes every table that has rows as <name>.csv into logs/<timestamp>,
  // claimed by ClaimRunTimestamp. The error is that of the first file that
  // cannot be written; the tables after it are not written.
  base::Error WriteLogs(const std::string& timestamp);

 private:
  platform::Env* const env_;
  const workspace::Workspace workspace_;
};

// Renames header cells through column_maps, in place: a cell whose trimmed,
// lower-cased text is a key of the map takes the key's value, unless that is
// empty. Returns the row.
std::vector<std::string>& TransformHeaderRow(const configparser::StringMap& column_maps,
                                             std::vector<std::string>& headerRow);

// Removes entries of workspace's archive and logs older than days calendar
// days (nothing when days is below 1). The error is that of listing archive
// or logs; a listing that fails leaves that directory, and logs after
// archive, untouched. A removal that fails is passed over.
base::Error DeleteOldFiles(platform::Env* env, const workspace::Workspace& workspace, int64_t days);

// What DeleteOldFiles will need at a run's end, checked at its start: that
// archive and logs can be listed, when days is at least 1. The error is that
// of the listing that failed, as DeleteOldFiles would return it, so that a run
// that cannot clean up ends before its first post or copy, not after them.
base::Error CheckOldFileDirs(platform::Env* env, const workspace::Workspace& workspace,
                             int64_t days);

// How a process opens the crosswalk: to pair record numbers (creating its
// files when they are missing), or for look-ups in memory only, changing
// nothing (a check of the site).
enum class CrosswalkOpening { kOpenOrCreate, kLookUpOnly };

struct DefaultExport {
  // Takes every collaborator for good: the Env and console (both must
  // outlive the context), the workspace's paths, the opened crosswalk (and
  // which of its files were there), and the process's one web service client
  // (posting to PostUrl with Headers), so that the connection outlives each
  // run.
  DefaultExport(const configparser::ExportSettings& settings, platform::Env* os_env,
                cmdline::Console* out, workspace::Workspace paths,
                std::unique_ptr<crosslookup::LookupMap> lookups,
                std::unique_ptr<webservice::Client> web_client,
                crosslookup::CrosswalkFiles found = crosslookup::CrosswalkFiles::kBoth);

  const std::string PostUrl;
  // The configuration's request headers, with "Authorization" and "Accept"
  // set by the loader.
  const configparser::StringMap Headers;
  const int64_t DaysToKeepFiles;
  const std::unique_ptr<crosslookup::LookupMap> LookupMap;
  // Renames header cells; an empty map renames nothing.
  const configparser::StringMap ColumnMaps;
  // Whether the send records what the service accepted of each file and
  // passes it over in later runs (skipAcceptedRows).
  const bool skip_accepted_rows;

  // How the operating system is reached.
  platform::Env* const env;
  // Where every path of the run lies (outgoing, archive, logs, lookup).
  const workspace::Workspace workspace;
  // Where the operator's lines go.
  cmdline::Console* const console;
  // The send pipeline posts through it.
  const std::unique_ptr<webservice::Client> client;
  // Which of the crosswalk's files were there when it was opened: always
  // both once it is opened to pair.
  const crosslookup::CrosswalkFiles crosswalk_files;

  // TransformHeaderRow with ColumnMaps.
  std::vector<std::string>& TransformHeaderRow(std::vector<std::string>& headerRow) const;
  // DeleteOldFiles with DaysToKeepFiles, in workspace.
  base::Error DeleteOldFiles() const;
};

// Makes the web service client of a process: webservice::NewClient, or in a
// test one of the test's own.
using ClientFactory = std::function<std::unique_ptr<webservice::Client>(
    const std::string& url, const configparser::StringMap& headers,
    const webservice::ClientLimits& limits)>;

// Builds the context from the settings: opens or creates the crosswalk in
// workspace's lookup (GetLookups) first, or, as opening asks, opens it for
// look-ups only (PeekLookups), either of which may end the process as a
// failed GetLookups does; then makes the client with make_client, within
// limits.
std::unique_ptr<DefaultExport> NewDefaultExport(
    const configparser::ExportSettings& settings, platform::Env* env, cmdline::Console* console,
    workspace::Workspace workspace, const webservice::ClientLimits& limits,
    const ClientFactory& make_client, CrosswalkOpening opening = CrosswalkOpening::kOpenOrCreate);

}  // namespace defaultexport
