// The extraction context of harvester: the state built once at start that
// the extraction run works on. One exists per process and lives until it ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configparser/config_file.h"
#include "crosslookup/lookup_map.h"
#include "defaultextract/constants.h"
#include "platform/env.h"
#include "runlog/log_table.h"

namespace defaultextract {

// One run-log table: a header row and detail rows. A row is written with
// exactly its own fields, whatever the header's width.
using ExtractLog = runlog::LogTable;

struct DefaultExtract {
  int64_t DaysToKeepFiles = 0;
  std::unique_ptr<crosslookup::LookupMap> LookupMap;
  configparser::StringMap Database;
  configparser::StringMap ColumnMaps;
  // Log tables of the run, by table name (also their file's base name).
  std::map<std::string, ExtractLog> ExtractLogs;

  // How the operating system is reached; the real one outside tests.
  platform::Env* env = platform::Env::Default();

  // Registers a table with this header and no rows, replacing one of the
  // same name.
  void AddLogFile(const std::string& fileName, std::vector<std::string> header);
  // Appends a row to the registered table fileName.
  void AddExtractDetail(const std::string& fileName, std::vector<std::string> extractDetail);
  // When some table has rows, creates logs/<timestamp> and writes every table
  // that has rows as <name>.csv in it; otherwise creates nothing. Ends the
  // process through FatalErr when the directory or a file cannot be created
  // or written.
  void WriteLogs(const std::string& timestamp);
};

// Builds the context from the loaded configuration: opens or creates the
// crosswalk (GetLookups) first, which may end the process. env is how the
// context reaches the operating system for the rest of the run.
std::unique_ptr<DefaultExtract> NewDefaultExtractor(const configparser::ConfigFile& config,
                                                    platform::Env* env);

}  // namespace defaultextract
