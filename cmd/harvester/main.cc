// harvester: extracts rows from SQL Server into a CSV file in outgoing.
// For now it loads its configuration and builds its extraction context, which
// opens (or creates) the crosswalk; the extraction run follows.
#include "cmdline/flags.h"
#include "configparser/config_file.h"
#include "defaultextract/default_extract.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  std::string configFileName = cmdline::ConfigFileNameOrExit(argc, argv, "harvester");
  configparser::ConfigFile config = configparser::NewConfigFile(configFileName);
  auto extract = defaultextract::NewDefaultExtractor(config, platform::Env::Default());
  (void)extract;
  return 0;
}
