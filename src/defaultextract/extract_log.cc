#include <utility>

#include "defaultextract/default_extract.h"

namespace defaultextract {

void DefaultExtract::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExtractLogs, fileName, std::move(header));
}

void DefaultExtract::AddExtractDetail(const std::string& fileName,
                                      std::vector<std::string> extractDetail) {
  runlog::AddRow(&ExtractLogs, fileName, std::move(extractDetail));
}

base::Error DefaultExtract::WriteLogs(const std::string& timestamp) {
  if (!runlog::AnyHasRows(ExtractLogs)) return base::Error();
  return runlog::WriteTables(env, workspace.RunLogs(timestamp), ExtractLogs);
}

}  // namespace defaultextract
