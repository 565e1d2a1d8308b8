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

#include "base/error.h"
#include "platform/env.h"

namespace textformat {

// Appends one record to *out. separator is one character (UTF-8); the files
// the programs write always use ",".
void AppendCsvRecord(std::string* out, std::span<const std::string> fields,
                     std::string_view separator = ",");

// True when field must be written in double quotes.
bool CsvFieldNeedsQuotes(std::string_view field, std::string_view separator);

// When a CsvFileWriter hands its records to the file.
enum class CsvFlush {
  // When its buffer fills, and on Flush: for files read only once complete.
  kWhenFull,
  // Every record, flushed to the file as it is written, so that the file
  // holds each record whole as soon as Write returns.
  kEveryRecord,
};

// Writes records with the comma separator to a file, through a buffer that
// goes to the file as flush says and on Flush. The first error of the file is
// kept: every later Write and Flush returns it.
class CsvFileWriter {
 public:
  // file must outlive the writer; closing it stays with the caller, after
  // Flush.
  explicit CsvFileWriter(platform::WritableFile* file, CsvFlush flush = CsvFlush::kWhenFull)
      : file_(file), flush_(flush) {}

  CsvFileWriter(const CsvFileWriter&) = delete;
  CsvFileWriter& operator=(const CsvFileWriter&) = delete;

  [[nodiscard]] base::Error Write(std::span<const std::string> record);
  // Hands every record written so far to the file and flushes the file.
  [[nodiscard]] base::Error Flush();

 private:
  static constexpr size_t kBufferSize = size_t{64} * 1024;

  base::Error Drain();

  platform::WritableFile* file_;
  CsvFlush flush_;
  std::string buffer_;
  base::Error failure_;
};

}  // namespace textformat
