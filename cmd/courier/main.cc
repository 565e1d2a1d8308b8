// courier: sends the CSV files in outgoing to Kelvane, driven by a menu.
#include "cmdline/console.h"
#include "cmdline/flags.h"
#include "defaultexport/csv/exporter.h"
#include "menu.h"
#include "platform/env.h"
#include "version.h"
#include "workspace/workspace.h"

namespace {

// -send and -copy run one pipeline without the menu, for a run that nobody
// attends; -check proves a site's setup before its first night, changing
// nothing.
constexpr char kSendFlag[] = "send";
constexpr char kCopyFlag[] = "copy";
constexpr char kCheckFlag[] = "check";
constexpr cmdline::FlagSpec kFlags[] = {
    cmdline::kConfigFileFlag,
    cmdline::kVersionFlag,
    {kSendFlag, cmdline::FlagKind::kBool,
     "Send the CSV files in outgoing to Kelvane and exit, without the menu"},
    {kCopyFlag, cmdline::FlagKind::kBool,
     "Write the copies of the CSV files with Kelvane IDs and exit, without the menu"},
    {kCheckFlag, cmdline::FlagKind::kBool,
     "Check the configuration, the crosswalk, the CSV files in outgoing and the connection to "
     "Kelvane, changing nothing, and exit"},
};

}  // namespace

int main(int argc, char** argv) {
  const cmdline::ParsedFlags flags = cmdline::FlagsOrExit(argc, argv, "courier", kFlags);
  cmdline::StdoutConsole console;
  if (flags.Bool(cmdline::kVersionFlagName)) {
    console.PrintLine("courier " KEL_VERSION);
    return 0;
  }
  const bool send = flags.Bool(kSendFlag), copy = flags.Bool(kCopyFlag),
             check = flags.Bool(kCheckFlag);
  if (send && copy) {
    cmdline::ExitWithUsage("courier", kFlags, "-send and -copy cannot be given together");
  }
  if (check && (send || copy)) {
    cmdline::ExitWithUsage("courier", kFlags, "-check cannot be given with -send or -copy");
  }
  std::string configFileName = flags.String(cmdline::kConfigFlag);
  // The working directory itself, so that every path and message stays
  // relative to it ("outgoing/a.csv").
  auto exporter = defaultexport::csv::NewExporter(
      configFileName, platform::Env::Default(), &console, workspace::Workspace{},
      send || copy || check ? defaultexport::csv::Attendance::kUnattended
                            : defaultexport::csv::Attendance::kAttended,
      webservice::NewClient,
      check ? defaultexport::CrosswalkOpening::kLookUpOnly
            : defaultexport::CrosswalkOpening::kOpenOrCreate);
  if (check) return courier::RunUnattended(*exporter, courier::UnattendedRun::kCheck, console);
  if (send) return courier::RunUnattended(*exporter, courier::UnattendedRun::kSend, console);
  if (copy) return courier::RunUnattended(*exporter, courier::UnattendedRun::kCopy, console);
  return courier::RunMenu(*exporter, platform::StandardInput(), console);
}
