#include <filesystem>
#include <utility>

#include "defaultextract/default_extract.h"
#include "loghelper/loghelper.h"

namespace defaultextract {

void DefaultExtract::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExtractLogs, fileName, std::move(header));
}

void DefaultExtract::AddExtractDetail(const std::string& fileName,
                                      std::vector<std::string> extractDetail) {
  runlog::AddRow(&ExtractLogs, fileName, std::move(extractDetail));
}

void DefaultExtract::WriteLogs(const std::string& timestamp) {
  if (!runlog::AnyHasRows(ExtractLogs)) return;
  loghelper::FatalErr(
      runlog::WriteTables(env, std::filesystem::path(LogsDirname) / timestamp, ExtractLogs));
}

}  // namespace defaultextract
