// harvester: extracts rows from SQL Server into a CSV file in outgoing.
// For now it loads its configuration and opens the crosswalk; the extraction
// run follows.
#include "cmdline/flags.h"
#include "configparser/config_file.h"
#include "crosslookup/lookup_map.h"

int main(int argc, char** argv) {
  std::string configFileName = cmdline::ConfigFileNameOrExit(argc, argv, "harvester");
  configparser::ConfigFile config = configparser::NewConfigFile(configFileName);
  (void)config;
  crosslookup::LookupMap lookups = crosslookup::GetLookups();
  (void)lookups;
  return 0;
}
