// harvester: runs the configured query on SQL Server and writes its result
// as a CSV file into outgoing, then waits for Enter so that a console window
// opened for it stays readable.
//
// Every ending of the process other than the normal one is decided here:
// a crosswalk that cannot be opened or created (PanicErr or FatalErr, as its
// kind asks), and a run that returns an error (FatalErr, status 1, before
// the outcome line).
#include <string>

#include "cmdline/console.h"
#include "cmdline/flags.h"
#include "cmdline/line_reader.h"
#include "crosslookup/lookup_map.h"
#include "defaultextract/mssql/extractor.h"
#include "loghelper/loghelper.h"
#include "platform/env.h"
#include "sqlserver/dblib_client.h"
#include "workspace/workspace.h"

namespace {

constexpr char kExtractCompleted[] = "Extract completed. Check the 'outgoing' directory.";
constexpr char kSomethingWentWrong[] = "Something went wrong. Check the 'logs' directory.";
constexpr char kPressEnter[] = "Press Enter to close this window . . .";

}  // namespace

int main(int argc, char** argv) {
  const std::string config_file_name = cmdline::ConfigFileNameOrExit(argc, argv, "harvester");
  platform::Env* env = platform::Env::Default();
  cmdline::StdoutConsole console;
  cmdline::LineReader input(platform::StandardInput());
  // The process's working directory.
  const workspace::Workspace workspace;
  auto driver = sqlserver::NewDbLibDriver(env);
  auto made = defaultextract::mssql::NewExtractor(config_file_name, env, workspace, &console,
                                                  &input, driver.get());
  crosslookup::EndOnCrosswalkError(made.err);
  const base::Result<bool> extracted = made.value->ExtractFiles();
  loghelper::FatalErr(extracted.err);
  console.Write(std::string(extracted.value ? kExtractCompleted : kSomethingWentWrong) + "\n");
  console.Write("\n");
  console.Write(kPressEnter);
  std::string line;
  (void)input.ReadLine(&line);
  return 0;
}
