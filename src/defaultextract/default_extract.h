// The extraction context of harvester: the state built once at start that
// the extraction run works on. One exists per process and lives until it ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crosslookup/lookup_map.h"
#include "platform/env.h"
#include "runlog/log_table.h"
#include "workspace/workspace.h"

namespace defaultextract {

// One run-log table: a header row and detail rows. A row is written with
// exactly its own fields, whatever the header's width.
using ExtractLog = runlog::LogTable;

struct DefaultExtract {
  // The crosswalk, held open for the process; the run never looks anything
  // up (see NewDefaultExtractor).
  std::unique_ptr<crosslookup::LookupMap> LookupMap;
  // Log tables of the run, by table name (also their file's base name).
  std::map<std::string, ExtractLog> ExtractLogs;

  // How the operating system is reached; must outlive the context.
  platform::Env* env = nullptr;
  // The working directory whose outgoing, logs and lookup the run uses.
  workspace::Workspace workspace;

  // Registers a table with this header and no rows, replacing one of the
  // same name.
  void AddLogFile(const std::string& fileName, std::vector<std::string> header);
  // Appends a row to the registered table fileName.
  void AddExtractDetail(const std::string& fileName, std::vector<std::string> extractDetail);
  // When some table has rows, creates logs/<timestamp> and writes every table
  // that has rows as <name>.csv in it; otherwise creates nothing. Fails when
  // the directory or a file cannot be created or written (the error names
  // the operation and the path); tables written before stay.
  [[nodiscard]] base::Error WriteLogs(const std::string& timestamp);
};

// Builds the context: opens the crosswalk in the workspace's lookup
// directory, creating the key file and the crosswalk file when they are
// missing, and registers no table yet. Fails only when the crosswalk cannot
// be opened or created; the error is the one crosslookup::OpenLookups gives,
// for crosslookup::EndOnCrosswalkError. env must outlive the context.
base::Result<std::unique_ptr<DefaultExtract>> NewDefaultExtractor(
    platform::Env* env, const workspace::Workspace& workspace);

}  // namespace defaultextract
