#include <utility>

#include "defaultexport/default_export.h"
#include "workspace/run_timestamp.h"

namespace defaultexport {

base::Result<std::string> RunLogs::ClaimRunTimestamp() {
  return workspace::ClaimRunTimestamp(env_, workspace_.Logs(), env_->NowLocal());
}

void RunLogs::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExportLogs, fileName, std::move(header));
}

void RunLogs::AddExportDetail(const std::string& fileName, std::vector<std::string> exportDetail) {
  // A run over a large file would otherwise hold its whole log in memory.
  runlog::AddRow(&ExportLogs, fileName, std::move(exportDetail), {env_, workspace_.Logs()});
}

base::Error RunLogs::WriteLogs(const std::string& timestamp) {
  return runlog::WriteTablesIn(env_, workspace_.RunLogs(timestamp), ExportLogs);
}

}  // namespace defaultexport
