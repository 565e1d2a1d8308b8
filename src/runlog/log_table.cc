#include "runlog/log_table.h"

#include <cstdint>
#include <utility>

#include "textformat/csv_writer.h"

namespace runlog {

void AddTable(LogTables* tables, const std::string& name, std::vector<std::string> header) {
  LogTable table;
  table.Header = std::move(header);
  (*tables)[name] = std::move(table);
}

namespace {

// What a row adds to the memory a table holds, roughly: its strings and
// their bookkeeping.
size_t HeldBytes(const std::vector<std::string>& row) {
  size_t bytes = sizeof row;
  for (const std::string& field : row) bytes += sizeof field + field.size();
  return bytes;
}

// Moves the rows held in memory to the table's SpillFile, creating it first.
// On failure they stay in memory, and no more are moved.
void Spill(LogTable* table, const std::string& name, const SpillPlace& place) {
  if (table->spill == nullptr) {
    auto [spill, err] = SpillFile::Create(place.env, place.dir, name, table->Header);
    if (!err.ok()) {
      table->spill_failure = err;
      return;
    }
    table->spill = std::move(spill);
  }
  if (base::Error err = table->spill->Append(table->Details); !err.ok()) {
    table->spill_failure = err;
    return;
  }
  table->Details.clear();
  table->held_bytes = 0;
}

}  // namespace

void AddRow(LogTables* tables, const std::string& name, std::vector<std::string> row,
            const SpillPlace& spill) {
  LogTable& table = (*tables)[name];
  table.held_bytes += HeldBytes(row);
  table.Details.push_back(std::move(row));
  if (spill.env != nullptr && table.spill_failure.ok() && table.held_bytes > kHeldBytesLimit) {
    Spill(&table, name, spill);
  }
}

bool AnyHasRows(const LogTables& tables) {
  for (const auto& [name, table] : tables) {
    if (table.HasRows()) return true;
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
  return WriteTablesIn(env, dir, tables);
}

base::Error WriteTablesIn(platform::Env* env, const std::filesystem::path& dir,
                          const LogTables& tables) {
  for (const auto& [name, table] : tables) {
    if (!table.HasRows()) continue;
    const std::filesystem::path path = dir / (name + ".csv");
    base::Error err = table.spill != nullptr ? table.spill->PlaceAt(table.Details, path)
                                             : WriteFile(env, path, FormatTable(table));
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Result<std::unique_ptr<SpillFile>> SpillFile::Create(platform::Env* env,
                                                           const std::filesystem::path& dir,
                                                           const std::string& name,
                                                           std::span<const std::string> header) {
  uint8_t random[8];
  if (base::Error err = env->RandomBytes(random, sizeof random); !err.ok()) return {nullptr, err};
  std::string file_name = name + ".csv.";
  for (uint8_t b : random) {
    file_name += "0123456789abcdef"[b >> 4];
    file_name += "0123456789abcdef"[b & 15];
  }
  file_name += ".tmp";
  const std::filesystem::path path = dir / file_name;
  auto [file, err] = env->CreateNew(path, 0644);
  if (!err.ok()) return {nullptr, err};
  std::unique_ptr<SpillFile> spill(new SpillFile(env, path, std::move(file)));
  textformat::AppendCsvRecord(&spill->buffer_, header, ",");
  return {std::move(spill), base::Error()};
}

SpillFile::SpillFile(platform::Env* env, std::filesystem::path path,
                     std::unique_ptr<platform::WritableFile> file)
    : env_(env), path_(std::move(path)), file_(std::move(file)) {}

SpillFile::~SpillFile() {
  if (placed_) return;
  (void)file_->Close();
  (void)env_->RemoveFile(path_);
}

base::Error SpillFile::Append(std::span<const std::vector<std::string>> rows) {
  if (!failure_.ok()) return failure_;
  for (const auto& row : rows) textformat::AppendCsvRecord(&buffer_, row, ",");
  failure_ = file_->Append(buffer_);
  if (failure_.ok()) failure_ = file_->Flush();
  buffer_.clear();
  return failure_;
}

base::Error SpillFile::PlaceAt(std::span<const std::vector<std::string>> rows,
                               const std::filesystem::path& path) {
  if (base::Error err = Append(rows); !err.ok()) return err;
  failure_ = file_->Close();
  if (failure_.ok()) failure_ = env_->Rename(path_, path);
  placed_ = failure_.ok();
  return failure_;
}

}  // namespace runlog
