// Run-log tables: named tables of strings that a program gathers in memory
// during a run and writes at its end as <dir>/<name>.csv, one file per table
// that received rows. Both programs keep their tables this way.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace runlog {

// One table: a header row and detail rows in the order they were appended.
// A row is written with exactly its own fields, whatever the header's width.
struct LogTable {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Details;
};

// Tables by name; the name is also the base name of the table's file.
using LogTables = std::map<std::string, LogTable>;

// Registers name with this header and no rows, replacing a table of that
// name together with its rows.
void AddTable(LogTables* tables, const std::string& name, std::vector<std::string> header);

// Appends row to the table name. A name never registered gets a table with an
// empty header, so the row is still written (after a lone line feed).
void AddRow(LogTables* tables, const std::string& name, std::vector<std::string> row);

// True when at least one table has a detail row.
[[nodiscard]] bool AnyHasRows(const LogTables& tables);

// The comma-separated text of one table's file: the header record, then the
// detail records, each ended by a line feed.
[[nodiscard]] std::string FormatTable(const LogTable& table);

// Creates the directory dir (its parent must exist, dir must not), then
// writes every table with rows as dir/<name>.csv, each in one write and one
// flush. Stops at the first failure and returns it: creating dir, creating a
// file, or writing, flushing or closing it. Files written before the failure
// stay.
[[nodiscard]] base::Error WriteTables(platform::Env* env, const std::filesystem::path& dir,
                                      const LogTables& tables);

}  // namespace runlog
