#include "runlog/log_table.h"

#include <utility>

#include "textformat/csv_writer.h"

namespace runlog {

void AddTable(LogTables* tables, const std::string& name, std::vector<std::string> header) {
  (*tables)[name] = LogTable{std::move(header), {}};
}

void AddRow(LogTables* tables, const std::string& name, std::vector<std::string> row) {
  (*tables)[name].Details.push_back(std::move(row));
}

bool AnyHasRows(const LogTables& tables) {
  for (const auto& [name, table] : tables) {
    if (!table.Details.empty()) return true;
  }
  return false;
}

std::string FormatTable(const LogTable& table) {
  std::string text;
  textformat::AppendCsvRecord(&text, table.Header, ",");
  for (const auto& row : table.Details) textformat::AppendCsvRecord(&text, row, ",");
  return text;
}

namespace {

base::Error WriteFile(platform::Env* env, const std::filesystem::path& path,
                      const std::string& text) {
  auto [file, err] = env->CreateTruncate(path);
  if (!err.ok()) return err;
  err = file->Append(text);
  if (err.ok()) err = file->Flush();
  base::Error close_err = file->Close();
  return err.ok() ? close_err : err;
}

}  // namespace

base::Error WriteTables(platform::Env* env, const std::filesystem::path& dir,
                        const LogTables& tables) {
  if (base::Error err = env->CreateDir(dir); !err.ok()) return err;
  for (const auto& [name, table] : tables) {
    if (table.Details.empty()) continue;
    base::Error err = WriteFile(env, dir / (name + ".csv"), FormatTable(table));
    if (!err.ok()) return err;
  }
  return base::Error();
}

}  // namespace runlog
