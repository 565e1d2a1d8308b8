/*
 * Formats records as CSV and gathers them in memory for a file. AppendRecord does the quoting both
 * for the free functions and for CsvFileWriter, which collects whole records in buffer_ and sends
 * them on through WriteOut. The address and size of buffer_ are also published in pending_, which
 * a stop of the process may read at any moment. Bytes are therefore appended before the new size
 * is stored, and the buffer is emptied or moved only while a StopHold is in place.
 */
#include "textformat/csv_writer.h"

#include "textformat/unicode.h"

namespace textformat {

bool CsvFieldNeedsQuotes(std::string_view field, std::string_view separator) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  // One pass over the bytes; a separator of several bytes is looked for apart.
  const char separator_byte = separator.size() == 1 ? separator[0] : '"';
  for (const char c : field) {
    if (c == '"' || c == '\r' || c == '\n' || c == separator_byte) return true;
  }
  if (separator.size() > 1 && field.find(separator) != std::string_view::npos) return true;
  size_t width;
  return IsSpace(DecodeRune(field, &width));
}

namespace {

template <typename Field>
void AppendRecord(std::string* out, std::span<const Field> fields, std::string_view separator) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->append(separator);
    const std::string_view f = fields[i];
    if (!CsvFieldNeedsQuotes(f, separator)) {
      out->append(f);
      continue;
    }
    out->push_back('"');
    size_t start = 0;
    // Copies up to and including each quote, then adds its double: a"b gives a", then ", then b.
    for (size_t q = f.find('"'); q != std::string_view::npos; q = f.find('"', start)) {
      out->append(f.substr(start, q + 1 - start));
      out->push_back('"');
      start = q + 1;
    }
    out->append(f.substr(start));
    out->push_back('"');
  }
  out->push_back('\n');
}

// The most bytes that AppendCsvRecord can make of fields: every byte a
// doubled quote, every field quoted, the separators and the line feed.
template <typename Field>
size_t MostRecordBytes(std::span<const Field> fields) {
  // Counts one byte for each separator, as CsvFileWriter writes them. Fields "a" and "bc" give 3 +
  // 4 + 6 = 13, though only 5 bytes are written.
  size_t most = fields.size() + 1;
  for (const Field& f : fields) most += 2 * f.size() + 2;
  return most;
}

}  // namespace

void AppendCsvRecord(std::string* out, std::span<const std::string> fields,
                     std::string_view separator) {
  AppendRecord(out, fields, separator);
}

void AppendCsvRecord(std::string* out, std::span<const std::string_view> fields,
                     std::string_view separator) {
  AppendRecord(out, fields, separator);
}

CsvFileWriter::CsvFileWriter(platform::WritableFile* file, CsvWriterOptions options)
    : file_(file), options_(options) {
  buffer_.reserve(options_.block_size);
  pending_.data.store(buffer_.data(), std::memory_order_release);
  if (options_.clock != nullptr) last_write_ns_ = options_.clock->NowUnixNanos();
  stop_flush_ = file_->FlushOnStop(&pending_);
}

CsvFileWriter::~CsvFileWriter() {
  if (!closed_) (void)WriteOut(0);
}

base::Error CsvFileWriter::Write(std::span<const std::string> record) {
  return WriteRecord(record);
}

base::Error CsvFileWriter::Write(std::span<const std::string_view> record) {
  return WriteRecord(record);
}

template <typename Field>
base::Error CsvFileWriter::WriteRecord(std::span<const Field> record) {
  if (!failure_.ok()) return failure_;
  const size_t most = MostRecordBytes(record);
  // A record that might not fit in the block goes into the next one; the
  // buffer grows (moves) only when empty, since a stop may be reading it.
  if (buffer_.size() + most > options_.block_size) {
    // Afterwards the buffer is empty with room for most bytes, so the append below cannot move it.
    if (base::Error err = WriteOut(most); !err.ok()) return err;
  }
  AppendRecord(&buffer_, record, ",");
  pending_.size.store(buffer_.size(), std::memory_order_release);
  if (buffer_.size() >= options_.block_size) return WriteOut(0);
  if (options_.clock != nullptr) {
    const int64_t now = options_.clock->NowUnixNanos();
    // A clock set back counts as time passed.
    if (now - last_write_ns_ >= kMaxHoldNanos || now < last_write_ns_) return WriteOut(0);
  }
  return base::Error();
}

base::Error CsvFileWriter::Flush() { return WriteOut(0); }

base::Error CsvFileWriter::Close() {
  if (closed_) return failure_;
  base::Error err = WriteOut(0);
  // The registration ends before the file is closed, so that a stop cannot write to a closed file.
  stop_flush_.reset();
  closed_ = true;
  base::Error close_err = file_->Close();
  return err.ok() ? close_err : err;
}

base::Error CsvFileWriter::WriteOut(size_t room) {
  if (buffer_.empty() && room <= buffer_.capacity()) return failure_;
  // Without the hold, a stop between the append and the reset of the size would write the same
  // records twice.
  platform::StopHold hold(stop_flush_.get());
  if (failure_.ok() && !buffer_.empty()) {
    failure_ = file_->Append(buffer_);
    if (failure_.ok()) failure_ = file_->Flush();
  }
  buffer_.clear();
  pending_.size.store(0, std::memory_order_release);
  if (room > buffer_.capacity()) {
    buffer_.reserve(room);
    // Reserving may have moved the buffer, so its address is published again before the hold ends.
    pending_.data.store(buffer_.data(), std::memory_order_release);
  }
  if (options_.clock != nullptr) last_write_ns_ = options_.clock->NowUnixNanos();
  return failure_;
}

}  // namespace textformat
