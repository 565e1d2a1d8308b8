// Writing records in the CSV dialect shared by every file the programs write.
//
// A record is its fields joined by the separator and ended by one line feed.
// A field is quoted when it holds the separator, a double quote, a carriage
// return or a line feed, when it begins with Unicode white space, or when it
// is exactly backslash + full stop; inside quotes a double quote is doubled.
// An empty field is never quoted; a record with no fields is a lone line feed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace textformat {

// Appends one record to *out. separator is one character (UTF-8); the files
// the programs write always use ",".
void AppendCsvRecord(std::string* out, std::span<const std::string> fields,
                     std::string_view separator = ",");

// True when field must be written in double quotes.
bool CsvFieldNeedsQuotes(std::string_view field, std::string_view separator);

}  // namespace textformat
