#include <filesystem>
#include <utility>

#include "defaultexport/default_export.h"
#include "loghelper/loghelper.h"

namespace defaultexport {

void DefaultExport::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExportLogs, fileName, std::move(header));
}

void DefaultExport::AddExportDetail(const std::string& fileName,
                                    std::vector<std::string> exportDetail) {
  // A run over a large file would otherwise hold its whole log in memory.
  runlog::AddRow(&ExportLogs, fileName, std::move(exportDetail), {env, LogsDirname});
}

void DefaultExport::WriteLogs(const std::string& timestamp) {
  loghelper::FatalErr(
      runlog::WriteTables(env, std::filesystem::path(LogsDirname) / timestamp, ExportLogs));
}

}  // namespace defaultexport
