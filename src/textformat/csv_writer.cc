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

void AppendCsvRecord(std::string* out, std::span<const std::string> fields,
                     std::string_view separator) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->append(separator);
    const std::string& f = fields[i];
    if (!CsvFieldNeedsQuotes(f, separator)) {
      out->append(f);
      continue;
    }
    out->push_back('"');
    size_t start = 0;
    for (size_t q = f.find('"'); q != std::string::npos; q = f.find('"', start)) {
      out->append(f, start, q + 1 - start);
      out->push_back('"');
      start = q + 1;
    }
    out->append(f, start, std::string::npos);
    out->push_back('"');
  }
  out->push_back('\n');
}

base::Error CsvFileWriter::Write(std::span<const std::string> record) {
  if (!failure_.ok()) return failure_;
  AppendCsvRecord(&buffer_, record);
  if (flush_ == CsvFlush::kEveryRecord) return Flush();
  if (buffer_.size() < kBufferSize) return base::Error();
  return Drain();
}

base::Error CsvFileWriter::Flush() {
  if (base::Error err = Drain(); !err.ok()) return err;
  failure_ = file_->Flush();
  return failure_;
}

base::Error CsvFileWriter::Drain() {
  if (!failure_.ok()) return failure_;
  if (!buffer_.empty()) {
    failure_ = file_->Append(buffer_);
    buffer_.clear();
  }
  return failure_;
}

}  // namespace textformat
