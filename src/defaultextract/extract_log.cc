#include <utility>

#include "defaultextract/default_extract.h"

namespace defaultextract {

void DefaultExtract::AddLogFile(const std::string& file_name, std::vector<std::string> header) {
  runlog::AddTable(&ExtractLogs, file_name, std::move(header));
}

void DefaultExtract::AddExtractDetail(const std::string& file_name,
                                      std::vector<std::string> extract_detail) {
  runlog::AddRow(&ExtractLogs, file_name, std::move(extract_detail));
}

base::Error DefaultExtract::WriteLogs(const std::string& timestamp) {
  if (!runlog::AnyHasRows(ExtractLogs)) return base::Error();
  return runlog::WriteTables(env, workspace.RunLogs(timestamp), ExtractLogs);
}

}  // namespace defaultextract
