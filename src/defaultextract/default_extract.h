// The extraction context of harvester: the state built once at start that
// the extraction run works on. One exists per process and lives until it ends.
#pragma once

#include <filesystem>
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

  // The log directory that ClaimRunTimestamp created for the run; empty
  // when it could create none.
  std::filesystem::path claimed_logs;

  // Registers a table with this header and no rows, replacing one of the
  // same name.
  void AddLogFile(const std::string& fileName, std::vector<std::string> header);
  // Appends a row to the registered table fileName.
  void AddExtractDetail(const std::string& fileName, std::vector<std::string> extractDetail);
  // Takes the run timestamp from the local clock and claims its second for
  // the run's extract and logs, as courier's runs claim theirs
  // (workspace::ClaimRunTimestamp): creates logs/<timestamp>, passing over the
  // seconds that another run's log directory holds or that an extract
  // (outgoing/auto_file.<timestamp>.csv, or its .partial) is named after.
  // So no two runs of either program share a log directory, and no run's
  // extract takes the name of another's. When logs cannot take a directory
  // (it is missing, say), the run goes on without one: the timestamp is then
  // the first second from the clock's that no extract is named after, and
  // WriteLogs fails as it would have.
  std::string ClaimRunTimestamp();
  // When some table has rows, writes every table that has rows as <name>.csv
  // into logs/<timestamp>, the directory claimed, or created now when none
  // was. Otherwise writes nothing and removes the claimed directory, which
  // is empty: call it once the extract has its final name, so that a later
  // run of this second finds the extract. Fails when the directory or a
  // file cannot be created or written (the error names the operation and the
  // path); tables written before stay.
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
