// courier: sends the CSV files in outgoing to Kelvane, driven by a menu.
#include "cmdline/flags.h"
#include "defaultexport/csv/exporter.h"
#include "menu.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  std::string configFileName = cmdline::ConfigFileNameOrExit(argc, argv, "courier");
  auto exporter = defaultexport::csv::NewExporter(configFileName, platform::Env::Default());
  return courier::RunMenu(*exporter, platform::StandardInput());
}
