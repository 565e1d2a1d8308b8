#include "defaultexport/csv/exporter.h"

#include "configparser/config_file.h"
#include "webservice/client.h"

namespace defaultexport::csv {

std::unique_ptr<csvExporter> NewExporter(const std::string& configFileName, platform::Env* env) {
  configparser::ConfigFile config = configparser::NewConfigFile(configFileName);
  auto exporter = std::make_unique<csvExporter>();
  exporter->DefaultExport = defaultexport::NewDefaultExport(config, env);
  // One client for the whole process, so that the posts of a run, and of
  // the runs after it, reuse its connection.
  exporter->DefaultExport->client =
      webservice::NewClient(exporter->DefaultExport->PostUrl, exporter->DefaultExport->Headers);
  exporter->Delimiter = configparser::Lookup(config.Csv, "delimiter");
  exporter->MultiSelectSeparator = configparser::Lookup(config.MultiSelectSeparator, "delimiter");
  return exporter;
}

}  // namespace defaultexport::csv
