// The export context of courier: the state built once at start that every
// menu operation works on. One exists per process and lives until it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configparser/config_file.h"
#include "crosslookup/lookup_map.h"
#include "defaultexport/constants.h"
#include "platform/env.h"
#include "runlog/log_table.h"
#include "webservice/client.h"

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

  // How the operating system is reached; the real one outside tests.
  platform::Env* env = platform::Env::Default();
  // The process's one web service client, posting to PostUrl with Headers;
  // set by NewExporter, replaced by a fake in tests.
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
  // instead, so two runs never share a directory. Ends the process through
  // FatalErr when the directory cannot be created for another reason.
  std::string ClaimRunTimestamp();
  // Writes every table that has rows as <name>.csv into logs/<timestamp>,
  // claimed by ClaimRunTimestamp. Ends the process through FatalErr when a
  // file cannot be written.
  void WriteLogs(const std::string& timestamp);
  // Renames header cells through ColumnMaps, in place; returns the row.
  std::vector<std::string>& TransformHeaderRow(std::vector<std::string>& headerRow) const;
  // Posts data to PostUrl with Headers through client and waits for the
  // outcome: a response of any status is a result (failed unless 201), no
  // response at all is status 503 with webservice::kConnectionFailure. The
  // error is set only when the endpoint does not parse as a URL (or no
  // client was set); the caller ends the process then.
  base::Result<webservice::PostResult> DoPost(std::string_view data);
  // Removes entries of archive and logs older than DaysToKeepFiles days.
  // Ends the process through FatalErr when either cannot be listed.
  void DeleteOldFiles();
};

// Builds the context from the loaded configuration: opens or creates the
// crosswalk (GetLookups) first, which may end the process. env is how the
// context reaches the operating system for the rest of the run.
std::unique_ptr<DefaultExport> NewDefaultExport(const configparser::ConfigFile& config,
                                                platform::Env* env);

}  // namespace defaultexport
