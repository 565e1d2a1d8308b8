// courier: sends the CSV files in outgoing to Kelvane, driven by a menu.
#include "cmdline/console.h"
#include "cmdline/flags.h"
#include "defaultexport/csv/exporter.h"
#include "menu.h"
#include "platform/env.h"
#include "workspace/workspace.h"

int main(int argc, char** argv) {
  std::string configFileName = cmdline::ConfigFileNameOrExit(argc, argv, "courier");
  cmdline::StdoutConsole console;
  // The working directory itself, so that every path and message stays
  // relative to it ("outgoing/a.csv").
  auto exporter = defaultexport::csv::NewExporter(configFileName, platform::Env::Default(),
                                                  &console, workspace::Workspace{});
  return courier::RunMenu(*exporter, platform::StandardInput(), console);
}
