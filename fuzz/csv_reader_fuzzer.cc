// Fuzzes the CSV reader and its round trip through the record writer.
//
// Input layout: byte 0 holds the delimiter length in its low three bits and,
// in the high five, the size (1..32) of each read and of the reader's buffer
// when the text is read from a file; then the delimiter; then the CSV text.
//
// Checks, aborting on any failure:
// - reading the text from memory and from a file in tiny pieces gives the
//   same outcomes;
// - a usable separator never makes the reader fail for good, an unusable one
//   makes the very first call fail; an error always comes with a message;
// - every record read, written again with AppendCsvRecord (comma, and the
//   fuzzed separator when it is not white space), reads back unchanged,
//   unless it is one that the writer cannot express for this reader: one
//   empty field (an empty line, which the reader skips) or a field holding
//   CR LF (which reads back as LF).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "textformat/csv_reader.h"
#include "textformat/csv_writer.h"
#include "textformat/unicode.h"

namespace {

using textformat::CsvReader;
using textformat::CsvReadStatus;
using Record = std::vector<std::string>;

class PieceFile : public platform::SequentialFile {
 public:
  PieceFile(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, text_.size()});
    text_.copy(buf, k);
    text_.remove_prefix(k);
    return {k, base::Error()};
  }

 private:
  std::string_view text_;
  size_t piece_;
};

struct Outcome {
  CsvReadStatus status;
  Record fields;
  bool failed;
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "csv_reader_fuzzer: %s\n", what);
    std::abort();
  }
}

std::vector<Outcome> ReadAll(CsvReader& reader, size_t input_size) {
  std::vector<Outcome> out;
  Record fields;
  // Every call but the last consumes at least one byte.
  for (size_t i = 0; i <= input_size + 1; ++i) {
    base::Error err;
    const CsvReadStatus status = reader.Next(&fields, &err);
    Check((status == CsvReadStatus::kBadRecord || status == CsvReadStatus::kFailed) == !err.ok(),
          "error status without error");
    Check((status == CsvReadStatus::kFailed) == reader.Failed(), "failed status out of step");
    out.push_back({status, status == CsvReadStatus::kEnd ? Record{} : fields, reader.Failed()});
    if (status == CsvReadStatus::kEnd || reader.Failed()) return out;
    Check(!fields.empty(), "record without fields");
  }
  Check(false, "reader does not come to an end");
  return out;
}

bool WriterCanExpress(const Record& record) {
  if (record.size() == 1 && record[0].empty()) return false;
  for (const std::string& field : record) {
    if (field.find("\r\n") != std::string::npos) return false;
  }
  return true;
}

void CheckRoundTrip(const Record& record, std::string_view separator) {
  std::string text;
  textformat::AppendCsvRecord(&text, record, separator);
  CsvReader reader(std::string_view(text), separator);
  Record fields;
  base::Error err;
  Check(reader.Next(&fields, &err) == CsvReadStatus::kRecord, "written record not read back");
  Check(fields == record, "written record reads back changed");
  Check(reader.Next(&fields, &err) == CsvReadStatus::kEnd, "written record reads back as more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t delimiter_size = std::min<size_t>(data[0] & 7, input.size());
  const size_t piece = static_cast<size_t>(data[0] >> 3) + 1;
  const std::string_view delimiter = input.substr(0, delimiter_size);
  const std::string_view text = input.substr(delimiter_size);

  CsvReader from_memory(text, delimiter);
  const std::vector<Outcome> outcomes = ReadAll(from_memory, text.size());
  PieceFile file(text, piece);
  CsvReader from_file(&file, delimiter, piece);
  Check(ReadAll(from_file, text.size()) == outcomes, "memory and file readings differ");

  if (outcomes.front().failed) {
    Check(outcomes.size() == 1, "unusable separator failed late");
    return 0;
  }
  Check(!outcomes.back().failed, "usable separator failed for good");

  size_t width = 0;
  const char32_t first = textformat::DecodeRune(delimiter, &width);
  const std::string_view separator = delimiter.substr(0, width);
  const bool separator_round_trips = !textformat::IsSpace(first);
  for (const Outcome& o : outcomes) {
    if (o.status == CsvReadStatus::kEnd || !WriterCanExpress(o.fields)) continue;
    CheckRoundTrip(o.fields, ",");
    if (separator_round_trips) CheckRoundTrip(o.fields, separator);
  }
  return 0;
}
