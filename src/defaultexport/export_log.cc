#include <utility>

#include "defaultexport/default_export.h"
#include "runlog/run_timestamp.h"

namespace defaultexport {

base::Result<std::string> DefaultExport::ClaimRunTimestamp() {
  return runlog::ClaimRunTimestamp(env, workspace.Logs(), env->NowLocal());
}

void DefaultExport::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExportLogs, fileName, std::move(header));
}

void DefaultExport::AddExportDetail(const std::string& fileName,
                                    std::vector<std::string> exportDetail) {
  // A run over a large file would otherwise hold its whole log in memory.
  runlog::AddRow(&ExportLogs, fileName, std::move(exportDetail), {env, workspace.Logs()});
}

base::Error DefaultExport::WriteLogs(const std::string& timestamp) {
  return runlog::WriteTablesIn(env, workspace.RunLogs(timestamp), ExportLogs);
}

}  // namespace defaultexport
