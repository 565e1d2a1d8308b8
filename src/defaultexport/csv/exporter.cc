#include "defaultexport/csv/exporter.h"

#include <utility>

#include "configparser/config_file.h"
#include "crosslookup/lookup_map.h"
#include "loghelper/loghelper.h"
#include "webservice/client.h"

namespace defaultexport::csv {

std::chrono::seconds ResponseTimeout(const configparser::ConfigFile& config,
                                     Attendance attendance) {
  if (config.response_timeout_seconds > 0) {
    return std::chrono::seconds(config.response_timeout_seconds);
  }
  return attendance == Attendance::kUnattended ? kUnattendedResponseTimeout
                                               : std::chrono::seconds(0);
}

std::unique_ptr<csvExporter> NewExporter(const std::filesystem::path& configFileName,
                                         platform::Env* env, cmdline::Console* console,
                                         workspace::Workspace workspace, Attendance attendance) {
  configparser::ConfigFile config = configparser::NewConfigFile(env, configFileName);
  auto exporter = std::make_unique<csvExporter>();
  exporter->DefaultExport =
      defaultexport::NewDefaultExport(config, env, console, std::move(workspace));
  // One client for the whole process, so that the posts of a run, and of
  // the runs after it, reuse its connection.
  exporter->DefaultExport->client =
      webservice::NewClient(exporter->DefaultExport->PostUrl, exporter->DefaultExport->Headers,
                            {.max_in_flight = static_cast<int>(config.max_posts_in_flight),
                             .response_timeout = ResponseTimeout(config, attendance)});
  exporter->Delimiter = configparser::Lookup(config.Csv, "delimiter");
  exporter->MultiSelectSeparator = configparser::Lookup(config.MultiSelectSeparator, "delimiter");
  return exporter;
}

void EndOnRunError(const RunError& err, const char* file, int line, const char* function) {
  if (err.ok()) return;
  if (err.source == RunError::Source::kCrosswalk) {
    crosslookup::EndOnCrosswalkError(err.err, file, line, function);
  }
  loghelper::FatalErr(err.err);
}

}  // namespace defaultexport::csv
