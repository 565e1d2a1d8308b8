/*
 * Turns a followed column's saved value into a four-line text and back, and keeps it in a file
 * that several processes may update. The writer escapes what the reader unescapes, so a value
 * holding line feeds still fills a single line. A save takes the lock first, then reads the file,
 * compares and replaces it; a plain read takes no lock. Gathering the largest value and saving it
 * both compare through CompareValueText, so they agree on what is larger.
 */
#include "defaultextract/mssql/incremental.h"

#include <memory>
#include <utility>

#include "platform/durable_file.h"
#include "sqlserver/value_text.h"

namespace defaultextract::mssql {
namespace {

namespace fs = std::filesystem;
using base::Error;
using sqlserver::ParameterType;

// The types ParseSinceState accepts. One that ParameterTypeName can write but that is left out
// here would be saved and then refused by the next read. kNone is absent, so an empty type name
// matches nothing.
constexpr ParameterType kNamedTypes[] = {
    ParameterType::kBigint,         ParameterType::kDatetime, ParameterType::kDatetime2,
    ParameterType::kDatetimeOffset, ParameterType::kNvarchar,
};

// Other processes read the value; it is no secret beyond what the extracts
// in outgoing hold.
constexpr int kStateFileMode = 0644;

Error Malformed(const std::string& what) {
  return Error("not a saved incremental value: " + what, base::ErrorKind::kMalformed);
}

// The backslash is escaped too, or a value holding a backslash and the letter n would read back as
// a line feed.
void AppendEscaped(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      default:
        out->push_back(c);
    }
  }
}

bool Unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      default:
        return false;
    }
  }
  return true;
}

// The next line of *text, without its line feed, which must be there.
bool TakeLine(std::string_view* text, std::string_view* line) {
  // A last line without its line feed is refused: "value 1234" cut short to "value 12" would
  // otherwise pass as a smaller value.
  const size_t end = text->find('\n');
  if (end == std::string_view::npos) return false;
  *line = text->substr(0, end);
  text->remove_prefix(end + 1);
  return true;
}

// The field of a line "<name> <escaped text>".
Error TakeField(std::string_view* text, std::string_view name, std::string* value) {
  std::string_view line;
  if (!TakeLine(text, &line)) return Malformed("no line \"" + std::string(name) + "\"");
  // The size test must come before the index: after starts_with, a line equal to the name has no
  // character at name.size(). "column " passes with an empty text, which ParseSinceState refuses
  // itself.
  if (!line.starts_with(name) || line.size() == name.size() || line[name.size()] != ' ') {
    return Malformed("expected the line \"" + std::string(name) + " ...\"");
  }
  if (!Unescape(line.substr(name.size() + 1), value)) {
    return Malformed("a bad escape in the line \"" + std::string(name) + "\"");
  }
  return Error();
}

}  // namespace

std::string_view ParameterTypeName(ParameterType type) {
  switch (type) {
    case ParameterType::kBigint:
      return "bigint";
    case ParameterType::kDatetime:
      return "datetime";
    case ParameterType::kDatetime2:
      return "datetime2";
    case ParameterType::kDatetimeOffset:
      return "datetimeoffset";
    case ParameterType::kNvarchar:
      return "nvarchar";
    case ParameterType::kNone:
      break;
  }
  return "";
}

// Checks nothing: a since of type kNone gives an empty type name, which ParseSinceState would
// refuse.
std::string SinceStateText(const SavedSince& since) {
  std::string text = kIncrementalStateHeader;
  text += "\ncolumn ";
  AppendEscaped(since.column, &text);
  text += "\ntype ";
  text += ParameterTypeName(since.type);
  text += "\nvalue ";
  AppendEscaped(since.value, &text);
  text += '\n';
  return text;
}

base::Result<SavedSince> ParseSinceState(std::string_view text) {
  std::string_view header;
  if (!TakeLine(&text, &header) || header != kIncrementalStateHeader) {
    return {{},
            Malformed("the first line is not \"" + std::string(kIncrementalStateHeader) + "\"")};
  }
  SavedSince since;
  std::string type_name;
  if (Error err = TakeField(&text, "column", &since.column); !err.ok()) return {{}, err};
  if (Error err = TakeField(&text, "type", &type_name); !err.ok()) return {{}, err};
  if (Error err = TakeField(&text, "value", &since.value); !err.ok()) return {{}, err};
  if (!text.empty()) return {{}, Malformed("more after the line \"value ...\"")};
  if (since.column.empty()) return {{}, Malformed("no column name")};
  bool known = false;
  for (ParameterType t : kNamedTypes) {
    if (ParameterTypeName(t) == type_name) {
      since.type = t;
      known = true;
    }
  }
  if (!known) return {{}, Malformed("unknown type \"" + type_name + "\"")};
  // The value must be one of its type: compared with itself, it is checked.
  base::Result<int> checked = sqlserver::CompareValueText(since.type, since.value, since.value);
  if (!checked.err.ok()) return {{}, Malformed(checked.err.message())};
  if (since.value.empty()) return {{}, Malformed("an empty value")};
  return {std::move(since), Error()};
}

base::Result<std::optional<SavedSince>> ReadSinceState(platform::Env* env, const fs::path& path) {
  base::Result<std::string> read = env->ReadFile(path);
  // Tested before the general error, so that a first run, with no file yet, gets nullopt and no
  // failure.
  if (read.err.kind() == base::ErrorKind::kNotFound) return {std::nullopt, Error()};
  if (!read.err.ok()) return {std::nullopt, read.err};
  base::Result<SavedSince> parsed = ParseSinceState(read.value);
  if (!parsed.err.ok()) {
    return {std::nullopt, Error(path.string() + " is damaged (" + parsed.err.message() + ")",
                                base::ErrorKind::kMalformed)};
  }
  return {std::move(parsed.value), Error()};
}

// The lock object lives until the return, so no other holder of lock_path can replace the file
// between this read and this write. A damaged file or another column ends the save before anything
// is written.
base::Result<SavedSince> SaveSinceState(platform::Env* env, const fs::path& path,
                                        const fs::path& lock_path, const SavedSince& since) {
  base::Result<std::unique_ptr<platform::FileLock>> lock =
      env->LockFile(lock_path, platform::LockMode::kExclusive);
  if (!lock.err.ok()) return {{}, lock.err};
  // What another harvester may have saved since this run began.
  base::Result<std::optional<SavedSince>> saved = ReadSinceState(env, path);
  if (!saved.err.ok()) return {{}, saved.err};
  if (saved.value) {
    const SavedSince& old = *saved.value;
    if (old.column != since.column) {
      return {{},
              Error(path.string() + " follows the column \"" + old.column + "\", not \"" +
                        since.column + "\"",
                    base::ErrorKind::kInvalidArgument)};
    }
    // Values of two types have no common order, so after a change of type the new value replaces
    // the old one uncompared.
    if (old.type == since.type) {
      base::Result<int> order = sqlserver::CompareValueText(since.type, old.value, since.value);
      if (!order.err.ok()) return {{}, order.err};
      // Equal counts as not larger, which spares a write. With 10 saved and 9 passed in, the order
      // is positive and the caller gets 10 back, the value in the file.
      if (order.value >= 0) return {old, Error()};
    }
  }
  const std::string text = SinceStateText(since);
  platform::ReplaceResult replaced = platform::ReplaceDurably(
      env, path, kStateFileMode,
      [&text](platform::WritableFile* file) { return file->Append(text); });
  if (!replaced.err.ok()) return {{}, replaced.err};
  return {since, Error()};
}

base::Error LargestValue::Offer(std::string_view value) {
  if (type_ == ParameterType::kNvarchar && value.empty()) return Error();
  if (!has_value_) {
    // With nothing to compare against, the first value is compared with itself; otherwise a text
    // not of the type would be stored unchecked.
    base::Result<int> checked = sqlserver::CompareValueText(type_, value, value);
    if (!checked.err.ok()) return checked.err;
    value_.assign(value);
    has_value_ = true;
    return Error();
  }
  base::Result<int> order = sqlserver::CompareValueText(type_, value, value_);
  if (!order.err.ok()) return order.err;
  // Equal values keep the text offered first, and a refused one leaves value_ as it was.
  if (order.value > 0) value_.assign(value);
  return Error();
}

}  // namespace defaultextract::mssql
