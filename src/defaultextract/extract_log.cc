#include <filesystem>
#include <utility>

#include "defaultextract/default_extract.h"
#include "workspace/run_timestamp.h"

namespace defaultextract {

void DefaultExtract::AddLogFile(const std::string& fileName, std::vector<std::string> header) {
  runlog::AddTable(&ExtractLogs, fileName, std::move(header));
}

void DefaultExtract::AddExtractDetail(const std::string& fileName,
                                      std::vector<std::string> extractDetail) {
  runlog::AddRow(&ExtractLogs, fileName, std::move(extractDetail));
}

std::string DefaultExtract::ClaimRunTimestamp() {
  const platform::CivilTime now = env->NowLocal();
  auto extract_taken = [this](const std::string& timestamp) {
    const std::filesystem::path extract = workspace.Extract(timestamp);
    return env->Exists(extract).ok() || env->Exists(workspace::Partial(extract)).ok();
  };
  auto [timestamp, err] = workspace::ClaimRunTimestamp(env, workspace.Logs(), now, extract_taken);
  if (err.ok()) {
    claimed_logs = workspace.RunLogs(timestamp);
    return timestamp;
  }
  claimed_logs.clear();
  platform::CivilTime t = now;
  for (int later = 0; later < workspace::kMaxLaterSeconds; ++later, t = workspace::NextSecond(t)) {
    if (!extract_taken(workspace::FormatRunTimestamp(t))) break;
  }
  return workspace::FormatRunTimestamp(t);
}

base::Error DefaultExtract::WriteLogs(const std::string& timestamp) {
  const std::filesystem::path dir = workspace.RunLogs(timestamp);
  const bool claimed = !claimed_logs.empty() && claimed_logs == dir;
  if (!runlog::AnyHasRows(ExtractLogs)) {
    // A run without a failure leaves no log directory. Should the removal
    // fail, an empty directory stays; the run's outcome does not change.
    if (claimed) (void)env->RemoveAll(dir);
    claimed_logs.clear();
    return base::Error();
  }
  return claimed ? runlog::WriteTablesIn(env, dir, ExtractLogs)
                 : runlog::WriteTables(env, dir, ExtractLogs);
}

}  // namespace defaultextract
