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
};

// Loads the configuration file and builds the exporter. Any failure ends the
// process (configuration: FatalErr; crosswalk: PanicErr or FatalErr).
std::unique_ptr<csvExporter> NewExporter(const std::string& configFileName, platform::Env* env);

}  // namespace defaultexport::csv
