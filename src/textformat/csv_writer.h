// Writing records in the CSV dialect shared by every file the programs write.
//
// A record is its fields joined by the separator and ended by one line feed.
// A field is quoted when it holds the separator, a double quote, a carriage
// return or a line feed, when it begins with Unicode white space, or when it
// is exactly backslash + full stop; inside quotes a double quote is doubled.
// An empty field is never quoted; a record with no fields is a lone line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"
#include "platform/stop_flush.h"

namespace textformat {

// Appends one record to *out. separator is one character (UTF-8); the files
// the programs write always use ",".
void AppendCsvRecord(std::string* out, std::span<const std::string> fields,
                     std::string_view separator = ",");
void AppendCsvRecord(std::string* out, std::span<const std::string_view> fields,
                     std::string_view separator = ",");

// True when field must be written in double quotes.
bool CsvFieldNeedsQuotes(std::string_view field, std::string_view separator);

struct CsvWriterOptions {
  // Records gather in memory up to this many bytes before they go to the
  // file.
  size_t block_size = size_t{256} * 1024;
  // The clock of the once-a-second writing out (Env::NowUnixNanos); with
  // none, records go to the file only as blocks fill and on Flush and Close.
  platform::Env* clock = nullptr;
};

// Writes records with the comma separator to a file in blocks: the records
// gathered go to the file (appended and flushed) when the next one might not
// fit in the block (counted as if each of its bytes were a quote to double),
// when a second has passed since they last went (checked as each record is
// written), and on Flush and Close. A record larger than a block goes alone.
// The second is checked only when a record comes: a caller whose records may
// stop coming for a while keeps the promise by calling Flush meanwhile, as
// the extraction run does each second that the SQL Server is silent.
// Only whole records ever reach the file. Until Close, the records gathered are registered with
// the file as what a stop of the process writes (platform/stop_flush.h), so
// that Ctrl-C, SIGTERM, an abort and the like leave every record written so
// far in the file. A writer that goes away without Close writes out what it
// holds first.
//
// The first error of the file is kept: every later Write, Flush and Close
// returns it.
class CsvFileWriter {
 public:
  // file must outlive the writer; close it through Close, or after the
  // writer is gone.
  explicit CsvFileWriter(platform::WritableFile* file, CsvWriterOptions options = {});
  ~CsvFileWriter();

  CsvFileWriter(const CsvFileWriter&) = delete;
  CsvFileWriter& operator=(const CsvFileWriter&) = delete;

  [[nodiscard]] base::Error Write(std::span<const std::string> record);
  [[nodiscard]] base::Error Write(std::span<const std::string_view> record);
  // Hands every record written so far to the file and flushes the file.
  [[nodiscard]] base::Error Flush();
  // Flushes, ends the registration for a stop, and closes the file. Nothing
  // may be written after.
  [[nodiscard]] base::Error Close();

 private:
  static constexpr int64_t kMaxHoldNanos = 1000000000;

  template <typename Field>
  base::Error WriteRecord(std::span<const Field> record);
  // Appends the records gathered to the file and flushes it, with a stop
  // held off; then makes room for a record of up to room bytes.
  base::Error WriteOut(size_t room);

  platform::WritableFile* file_;
  const CsvWriterOptions options_;
  // Its capacity is fixed but for a record larger than a block, and its
  // whole records are published in pending_.
  std::string buffer_;
  platform::PendingBytes pending_;
  int64_t last_write_ns_ = 0;
  bool closed_ = false;
  base::Error failure_;
  // Last, so that it ends first: a stop must not read the buffer once gone.
  std::unique_ptr<platform::StopFlush> stop_flush_;
};

}  // namespace textformat
