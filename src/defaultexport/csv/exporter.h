// The CSV exporter of courier: the export context plus the two separators
// that reading input files and joining repeated columns use. One exists per
// process, built before the menu is shown.
#pragma once

#include <memory>
#include <string>

#include "defaultexport/default_export.h"

namespace defaultexport::csv {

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
  // Ends the process through FatalErr when outgoing cannot be listed, a file
  // cannot be archived, a post cannot be made at all (endpoint not a URL,
  // response unreadable), or as DeleteOldFiles and WriteLogs do.
  void ExportFiles();

  // The copy pipeline (menu option 5). Reads the same files the same way and
  // writes each as outgoing_copied_kelvane_ids/<name>.<timestamp>.csv: the
  // distinct header, then one line per record, its fields with the Kelvane
  // ID for a valid record, empty for a failed one. Files without a record_id
  // column get no copy. Archives, counts, cleans up and logs as ExportFiles
  // does; posts nothing.
  void DuplicateFilesReplaceMrn();
};

// Loads the configuration file and builds the exporter. Any failure ends the
// process (configuration: FatalErr; crosswalk: PanicErr or FatalErr).
std::unique_ptr<csvExporter> NewExporter(const std::string& configFileName, platform::Env* env);

}  // namespace defaultexport::csv
