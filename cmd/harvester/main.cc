// harvester: runs the configured query on SQL Server and writes its result
// as a CSV file into outgoing, then waits for Enter so that a console window
// opened for it stays readable.
#include <string>

#include "cmdline/flags.h"
#include "cmdline/line_reader.h"
#include "defaultextract/mssql/extractor.h"
#include "platform/env.h"
#include "sqlserver/dblib_client.h"

namespace {

constexpr char kExtractCompleted[] = "Extract completed. Check the 'outgoing' directory.";
constexpr char kSomethingWentWrong[] = "Something went wrong. Check the 'logs' directory.";
constexpr char kPressEnter[] = "Press Enter to close this window . . .";

}  // namespace

int main(int argc, char** argv) {
  std::string configFileName = cmdline::ConfigFileNameOrExit(argc, argv, "harvester");
  platform::Env* env = platform::Env::Default();
  cmdline::LineReader console(platform::StandardInput());
  auto driver = sqlserver::NewDbLibDriver(env);
  auto extractor = defaultextract::mssql::NewExtractor(configFileName, env, &console, driver.get());
  const bool extracted = extractor->ExtractFiles();
  platform::WriteStdout(std::string(extracted ? kExtractCompleted : kSomethingWentWrong) + "\n");
  platform::WriteStdout("\n");
  platform::WriteStdout(kPressEnter);
  std::string line;
  (void)console.ReadLine(&line);
  return 0;
}
