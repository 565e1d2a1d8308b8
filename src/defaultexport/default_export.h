// The export context of courier: the state built once at start that every
// menu operation works on. One exists per process and lives until it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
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

struct DefaultExport {
  std::string PostUrl;
  // The configuration's request headers, with "Authorization" and "Accept"
  // set by the loader.
  configparser::StringMap Headers;
  int64_t DaysToKeepFiles = 0;
  std::unique_ptr<crosslookup::LookupMap> LookupMap;
  // Renames header cells; an empty map renames nothing.
  configparser::StringMap ColumnMaps;
  // Log tables of the current run, by table name (also their file's base
  // name). Each pipeline run registers its tables anew.
  std::map<std::string, ExportLog> ExportLogs;

  // How the operating system is reached; never null once built.
  platform::Env* env = nullptr;
  // Where every path of the run lies (outgoing, archive, logs, lookup).
  workspace::Workspace workspace;
  // Where the operator's lines go; never null once built.
  cmdline::Console* console = nullptr;
  // The process's one web service client, posting to PostUrl with Headers;
  // set by NewExporter, replaced by a fake in tests. The send pipeline posts
  // through it, so the connection outlives each run.
  std::unique_ptr<webservice::Client> client;

  // Registers a table with this header and no rows, replacing one of the
  // same name.
  void AddLogFile(const std::string& fileName, std::vector<std::string> header);
  // Appends a row to the registered table fileName. Beyond a bounded size a
  // table's rows wait for WriteLogs in a temporary file in logs.
  void AddExportDetail(const std::string& fileName, std::vector<std::string> exportDetail);
  // Takes the run timestamp from the local clock and claims the run's log
  // directory by creating logs/<timestamp>. When that second is taken (by an
  // earlier run of this or another process), the next free second is taken
  // instead, so two runs never share a directory. The error is that of
  // creating the directory when it fails for another reason.
  base::Result<std::string> ClaimRunTimestamp();
  // Writes every table that has rows as <name>.csv into logs/<timestamp>,
  // claimed by ClaimRunTimestamp. The error is that of the first file that
  // cannot be written; the tables after it are not written.
  base::Error WriteLogs(const std::string& timestamp);
  // Renames header cells through ColumnMaps, in place; returns the row.
  std::vector<std::string>& TransformHeaderRow(std::vector<std::string>& headerRow) const;
  // Removes entries of archive and logs older than DaysToKeepFiles days. The
  // error is that of listing archive or logs; a listing that fails leaves
  // that directory, and logs after archive, untouched. A removal that fails
  // is passed over.
  base::Error DeleteOldFiles();
};

// Builds the context from the loaded configuration: opens or creates the
// crosswalk in workspace's lookup (GetLookups) first, which may end the
// process. env and console are how the context reaches the operating system
// and the operator for the rest of the run; both must outlive it.
std::unique_ptr<DefaultExport> NewDefaultExport(const configparser::ConfigFile& config,
                                                platform::Env* env, cmdline::Console* console,
                                                workspace::Workspace workspace);

}  // namespace defaultexport
