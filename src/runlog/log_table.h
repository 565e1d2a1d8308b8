// Run-log tables: named tables of strings that a program gathers in memory
// during a run and writes at its end as <dir>/<name>.csv, one file per table
// that received rows. Both programs keep their tables this way.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace runlog {

// The rows of one table moved out of memory, so that a run over a file of
// any size holds only a bounded part of its log: a ScratchFile in a directory
// of the caller's choice that holds the table's header and its first rows
// exactly as the table's file will. It has no name, so a run that dies leaves
// nothing of it behind.
class SpillFile {
 public:
  // Creates the file in dir and writes the header into it.
  static base::Result<std::unique_ptr<SpillFile>> Create(platform::Env* env,
                                                         const std::filesystem::path& dir,
                                                         std::span<const std::string> header);

  // Appends the rows. The first error sticks: every later call returns it,
  // and the rows are then kept by the caller.
  [[nodiscard]] base::Error Append(std::span<const std::vector<std::string>> rows);
  // Writes the table's file at path: the rows moved here, then rows.
  [[nodiscard]] base::Error WriteTo(std::span<const std::vector<std::string>> rows,
                                    const std::filesystem::path& path);

 private:
  SpillFile(platform::Env* env, std::unique_ptr<platform::ScratchFile> file);

  platform::Env* env_;
  std::unique_ptr<platform::ScratchFile> file_;
  std::string buffer_;
  base::Error failure_;
};

// One table: a header row and detail rows in the order they were appended.
// A row is written with exactly its own fields, whatever the header's width.
struct LogTable {
  std::vector<std::string> Header;
  // The rows held in memory; they follow those in spill.
  std::vector<std::vector<std::string>> Details;
  // The first rows, when they were moved out of memory.
  std::unique_ptr<SpillFile> spill;
  // Roughly the memory that Details takes.
  size_t held_bytes = 0;
  // Set once moving rows out of memory failed: the rows then stay in
  // memory. When the SpillFile exists, it keeps the error for WriteTables.
  base::Error spill_failure;

  // True when the table has a row, in memory or moved out.
  [[nodiscard]] bool HasRows() const { return !Details.empty() || spill != nullptr; }
};

// Where the rows of tables grown past kHeldBytesLimit go: SpillFiles in dir.
// No env: they stay in memory.
struct SpillPlace {
  platform::Env* env = nullptr;
  std::filesystem::path dir;
};

// The memory a table's rows may take before AddRow moves them to a file.
inline constexpr size_t kHeldBytesLimit = 1 << 20;

// Tables by name; the name is also the base name of the table's file.
using LogTables = std::map<std::string, LogTable>;

// Registers name with this header and no rows, replacing a table of that
// name together with its rows.
void AddTable(LogTables* tables, const std::string& name, std::vector<std::string> header);

// Appends row to the table name. A name never registered gets a table with an
// empty header, so the row is still written (after a lone line feed). When
// the rows held in memory pass kHeldBytesLimit and spill names a place, they
// move to the table's SpillFile there.
void AddRow(LogTables* tables, const std::string& name, std::vector<std::string> row,
            const SpillPlace& spill = {});

// True when at least one table has a detail row.
[[nodiscard]] bool AnyHasRows(const LogTables& tables);

// The comma-separated text of one table's file: the header record, then the
// detail records held in memory, each ended by a line feed. Every table's
// file is UTF-8: a byte of a field that is not is written as an escape,
// "\xF4" (base/utf8.h), here as in the rows that wait in a SpillFile.
[[nodiscard]] std::string FormatTable(const LogTable& table);

// Writes every table with rows as dir/<name>.csv into the directory dir,
// which must exist: one held in memory in one write and one flush, one with
// a SpillFile by copying that file's rows and then the rest. Stops at
// the first failure and returns it, as WriteTables does.
[[nodiscard]] base::Error WriteTablesIn(platform::Env* env, const std::filesystem::path& dir,
                                        const LogTables& tables);

// Creates the directory dir (its parent must exist, dir must not), then
// writes every table with rows as dir/<name>.csv: one held in memory in one
// write and one flush, one with a SpillFile by copying that file's rows and
// then the rest. Stops at the first failure and returns it: creating dir,
// creating a file, writing, flushing or closing it, including a failed write
// of rows moved out of memory earlier. Files written
// before the failure stay.
[[nodiscard]] base::Error WriteTables(platform::Env* env, const std::filesystem::path& dir,
                                      const LogTables& tables);

}  // namespace runlog
