// Incremental extraction: the value a run of harvester starts from, saved in
// lookup/incremental.txt by the run before it.
//
// The configured query names @since; harvester passes it the saved value,
// typed (sqlserver::Parameter), and after a complete extract saves the
// largest value of the followed column in it for the next run. The file is
// small, plain text, versioned, and names the column it belongs to:
//
//   harvester incremental state 1
//   column visit_id
//   type bigint
//   value 1234
//
// A backslash, a line feed and a carriage return in the column's name or the
// value are written \\, \n and \r; every other byte as it is.
//
// Saving takes lookup/incremental.lock, re-reads the file, and never moves
// the value backwards: of the saved value and the new one, the larger stays.
// So two harvesters that share a site, ending in either order, leave the
// larger of their values. The file is replaced durably (a temporary file
// beside it, flushed, renamed over it, the folder flushed), so it holds the
// old value or the new one, whenever the process stops.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "sqlserver/client.h"

namespace defaultextract::mssql {

// The first line of the file; a later format gets another number.
inline constexpr char kIncrementalStateHeader[] = "harvester incremental state 1";

// The value the next run starts from.
struct SavedSince {
  // The configured incrementalColumn it was taken from.
  std::string column;
  // The type it goes to the server in: that of the column.
  sqlserver::ParameterType type = sqlserver::ParameterType::kNvarchar;
  // As harvester writes the column's values.
  std::string value;
};

// The name of a parameter type in the file ("bigint", "datetime",
// "datetime2", "datetimeoffset", "nvarchar"); empty for kNone.
std::string_view ParameterTypeName(sqlserver::ParameterType type);

// The file's text for since, and the way back. A text that is not one
// (another first line, a missing or unknown field, a bad escape, a value
// that its type cannot hold) is an error (ErrorKind::kMalformed) saying
// what is wrong.
std::string SinceStateText(const SavedSince& since);
base::Result<SavedSince> ParseSinceState(std::string_view text);

// Reads the saved value at path; nullopt when there is no file. A file that
// cannot be read, or is damaged, is an error that names path.
base::Result<std::optional<SavedSince>> ReadSinceState(platform::Env* env,
                                                       const std::filesystem::path& path);

// Saves since at path, holding the lock file lock_path. When the file
// already holds a value of the same column and type that is not below
// since's, it is kept. Returns the value saved at path afterwards. A file
// that follows another column is an error (ErrorKind::kInvalidArgument),
// and is kept, as is a damaged one.
base::Result<SavedSince> SaveSinceState(platform::Env* env, const std::filesystem::path& path,
                                        const std::filesystem::path& lock_path,
                                        const SavedSince& since);

// The largest of the values offered, compared by their column's type
// (sqlserver::CompareValueText). Empty texts of a text column are passed
// over, as NULLs are never offered: neither can go back as a value to lie
// above.
class LargestValue {
 public:
  explicit LargestValue(sqlserver::ParameterType type) : type_(type) {}
  // Offers one value of the column; an error when it is not of its type.
  base::Error Offer(std::string_view value);
  bool Empty() const { return !has_value_; }
  const std::string& Value() const { return value_; }

 private:
  sqlserver::ParameterType type_;
  bool has_value_ = false;
  std::string value_;
};

}  // namespace defaultextract::mssql
