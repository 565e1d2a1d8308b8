#include "runlog/log_table.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "textformat/csv_writer.h"

namespace runlog {

void AddTable(LogTables* tables, const std::string& name, std::vector<std::string> header) {
  LogTable table;
  table.Header = std::move(header);
  (*tables)[name] = std::move(table);
}

namespace {

// Appends one record of a table's file. A field may carry text from outside
// the program (a server's message, the system's words for an error, a file
// name) with bytes that are not UTF-8; each such byte goes in as an escape
// (base/utf8.h), so that the file is UTF-8 throughout.
void AppendLogRecord(std::string* out, std::span<const std::string> fields) {
  if (std::all_of(fields.begin(), fields.end(),
                  [](const std::string& field) { return base::IsUtf8(field); })) {
    textformat::AppendCsvRecord(out, fields, ",");
    return;
  }
  std::vector<std::string> escaped;
  escaped.reserve(fields.size());
  for (const std::string& field : fields) escaped.push_back(base::EscapeInvalidUtf8(field));
  textformat::AppendCsvRecord(out, escaped, ",");
}

// The bytes copied at a time from a SpillFile to the table's file.
constexpr size_t kCopyChunk = 1 << 20;

// What a row adds to the memory a table holds, roughly: its strings and
// their bookkeeping.
size_t HeldBytes(const std::vector<std::string>& row) {
  size_t bytes = sizeof row;  // NOLINT(bugprone-sizeof-container): the vector itself
  // NOLINTNEXTLINE(bugprone-sizeof-container): each string itself, then its text
  for (const std::string& field : row) bytes += sizeof field + field.size();
  return bytes;
}

// Moves the rows held in memory to the table's SpillFile, creating it first.
// On failure they stay in memory, and no more are moved.
void Spill(LogTable* table, const SpillPlace& place) {
  if (table->spill == nullptr) {
    auto [spill, err] = SpillFile::Create(place.env, place.dir, table->Header);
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
    Spill(&table, spill);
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
  AppendLogRecord(&text, table.Header);
  for (const auto& row : table.Details) AppendLogRecord(&text, row);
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
    base::Error err = table.spill != nullptr ? table.spill->WriteTo(table.Details, path)
                                             : WriteFile(env, path, FormatTable(table));
    if (!err.ok()) return err;
  }
  return base::Error();
}

base::Result<std::unique_ptr<SpillFile>> SpillFile::Create(platform::Env* env,
                                                           const std::filesystem::path& dir,
                                                           std::span<const std::string> header) {
  auto [file, err] = env->CreateScratchFile(dir);
  if (!err.ok()) return {nullptr, err};
  std::unique_ptr<SpillFile> spill(new SpillFile(env, std::move(file)));
  AppendLogRecord(&spill->buffer_, header);
  return {std::move(spill), base::Error()};
}

SpillFile::SpillFile(platform::Env* env, std::unique_ptr<platform::ScratchFile> file)
    : env_(env), file_(std::move(file)) {}

base::Error SpillFile::Append(std::span<const std::vector<std::string>> rows) {
  if (!failure_.ok()) return failure_;
  for (const auto& row : rows) AppendLogRecord(&buffer_, row);
  failure_ = file_->Append(buffer_);
  buffer_.clear();
  return failure_;
}

base::Error SpillFile::WriteTo(std::span<const std::vector<std::string>> rows,
                               const std::filesystem::path& path) {
  if (base::Error pending = Append({}); !pending.ok()) return pending;
  auto [out, err] = env_->CreateTruncate(path);
  if (!err.ok()) return err;
  std::string chunk(kCopyChunk, '\0');
  for (uint64_t offset = 0;;) {
    base::Result<size_t> got = file_->ReadAt(offset, chunk.data(), chunk.size());
    if (!got.err.ok()) err = got.err;
    if (!err.ok() || got.value == 0) break;
    offset += got.value;
    err = out->Append(std::string_view(chunk.data(), got.value));
  }
  std::string rest;
  for (const auto& row : rows) AppendLogRecord(&rest, row);
  if (err.ok()) err = out->Append(rest);
  if (err.ok()) err = out->Flush();
  base::Error close_err = out->Close();
  return err.ok() ? close_err : err;
}

}  // namespace runlog
