/*
 * Splits a byte source into lines and lines into the fields of a record, one record per call of
 * Next. Next takes lines from ReadLine, which calls Fill when the buffer holds no complete line,
 * and hands the first line that is not empty to ParseRecord, which reads further lines while a
 * quoted field is open. Fill can move the buffer, so field bytes are copied into the record before
 * the next line is read.
 */
#include "textformat/csv_reader.h"

#include <algorithm>
#include <cstring>

#include "textformat/unicode.h"

namespace textformat {

namespace {

// The UTF-8 form of the separator that delimiter names, or "" when it names
// none that can be used.
std::string SeparatorOf(std::string_view delimiter) {
  if (delimiter.empty()) return "";
  size_t width;
  const char32_t r = DecodeRune(delimiter, &width);
  // Width 1 marks an invalid byte. A real U+FFFD takes three bytes in UTF-8 and stays usable as a
  // separator.
  if (r == kReplacementChar && width == 1) return "";
  if (r == 0 || r == '"' || r == '\r' || r == '\n') return "";
  return std::string(delimiter.substr(0, width));
}

}  // namespace

// The separator is tested before white space, so with a tab as separator an empty field between
// two tabs is kept.
const char* CsvReader::SkipSpace(const char* p, const char* end) const {
  while (p < end) {
    if (StartsWithSeparator(p, end)) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) break;
      ++p;
      continue;
    }
    size_t width;
    if (!IsSpace(DecodeRune(std::string_view(p, end - p), &width))) break;
    p += width;
  }
  return p;
}

// A buffer_size of 0 becomes 1, because Fill grows the buffer by doubling and 0 would stay 0.
CsvReader::CsvReader(platform::SequentialFile* file, std::string_view delimiter, size_t buffer_size)
    : file_(file),
      storage_(new char[std::max<size_t>(buffer_size, 1)]),
      capacity_(std::max<size_t>(buffer_size, 1)) {
  data_ = storage_.get();
  SetSeparator(delimiter);
}

// With eof_ set from the start ReadLine never calls Fill, which needs file_ and storage_, both
// null here.
CsvReader::CsvReader(std::string_view text, std::string_view delimiter)
    : data_(text.data()), end_(text.size()), eof_(true) {
  SetSeparator(delimiter);
}

void CsvReader::SetSeparator(std::string_view delimiter) {
  separator_ = SeparatorOf(delimiter);
  // An empty separator_ would match at every position; failure_ keeps Next from parsing with it.
  if (separator_.empty()) {
    failure_ = base::Error(
        "unusable CSV separator: the delimiter is empty, is not UTF-8 or begins with NUL, "
        "a double quote, a carriage return or a line feed",
        base::ErrorKind::kInvalidArgument);
  }
}

CsvReadStatus CsvReader::Next(std::vector<std::string>* fields, base::Error* err) {
  const CsvReadStatus status = Next(&scratch_, err);
  if (status != CsvReadStatus::kRecord && status != CsvReadStatus::kBadRecord) return status;
  fields->resize(scratch_.Size());
  for (size_t i = 0; i < scratch_.Size(); ++i) (*fields)[i].assign(scratch_[i]);
  return status;
}

CsvReadStatus CsvReader::Next(CsvRecord* record, base::Error* err) {
  Line line;
  do {
    if (!failure_.ok() || !ReadLine(&line)) {
      if (failure_.ok()) return CsvReadStatus::kEnd;
      *err = failure_;
      return CsvReadStatus::kFailed;
    }
  } while (line.begin == line.end);

  const size_t first_line = line_number_;
  size_t open_quote_line = 0;
  record->Clear();
  const size_t count = ParseRecord(line, record, &open_quote_line);
  // A read that fails inside a quoted field also sets open_quote_line, so failure_ is tested
  // first, or the failure would be reported as an unclosed quote.
  if (!failure_.ok()) {
    *err = failure_;
    return CsvReadStatus::kFailed;
  }
  if (open_quote_line != 0) {
    *err = base::Error("record on line " + std::to_string(first_line) +
                           ": the quoted field opened on line " + std::to_string(open_quote_line) +
                           " is never closed, so it holds the rest of the input",
                       base::ErrorKind::kMalformed);
    return CsvReadStatus::kBadRecord;
  }
  // ParseRecord ends at least one field, so count is never 0. A record with an open quote has
  // returned above and cannot fix the number.
  if (field_count_ == 0) field_count_ = count;
  if (count != field_count_) {
    *err = base::Error("record on line " + std::to_string(first_line) + " has " +
                           std::to_string(count) + " fields instead of " +
                           std::to_string(field_count_),
                       base::ErrorKind::kMalformed);
    return CsvReadStatus::kBadRecord;
  }
  return CsvReadStatus::kRecord;
}

bool CsvReader::ReadLine(Line* line) {
  for (;;) {
    if (scan_ < end_) {
      const void* lf = std::memchr(data_ + scan_, '\n', end_ - scan_);
      if (lf != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data_);
        *line = Line{data_ + pos_, data_ + at, true};
        pos_ = scan_ = at + 1;
        break;
      }
      // The next search starts at the bytes Fill adds, so a long line is not searched again from
      // its start.
      scan_ = end_;
    }
    if (eof_) {
      if (pos_ == end_) return false;
      *line = Line{data_ + pos_, data_ + end_, false};
      pos_ = end_;
      break;
    }
    Fill();
    if (!failure_.ok()) return false;
  }
  if (line->end > line->begin && line->end[-1] == '\r') --line->end;
  ++line_number_;
  return true;
}

void CsvReader::Fill() {
  char* buf = storage_.get();
  // Moves the unfinished line to the front: with pos_ 60 and end_ 100, 40 bytes move and end_
  // becomes 40.
  if (pos_ > 0) {
    const size_t kept = end_ - pos_;
    if (kept > 0) std::memmove(buf, buf + pos_, kept);
    scan_ -= pos_;
    end_ = kept;
    pos_ = 0;
  }
  if (end_ == capacity_) {
    auto bigger = std::make_unique<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), buf, end_);
    storage_ = std::move(bigger);
    capacity_ *= 2;
    buf = storage_.get();
    data_ = buf;
  }
  base::Result<size_t> got = file_->Read(buf + end_, capacity_ - end_);
  if (!got.err.ok()) {
    failure_ = std::move(got.err);
    return;
  }
  // At least one byte is free here, so a count of 0 means the end of the file, not a full buffer.
  if (got.value == 0) {
    eof_ = true;
    return;
  }
  end_ += std::min(got.value, capacity_ - end_);
}

size_t CsvReader::ParseRecord(Line line, CsvRecord* record, size_t* open_quote_line) {
  std::string& bytes = record->bytes_;
  const char* p = line.begin;
  for (;;) {
    p = SkipSpace(p, line.end);

    // The end of the line counts as an empty field here, so a line ending in a separator gets one
    // more field.
    if (p == line.end || *p != '"') {
      const char* sep = FindSeparator(p, line.end);
      if (sep == nullptr) {
        bytes.append(p, line.end);
        record->EndField();
        return record->Size();
      }
      bytes.append(p, sep);
      record->EndField();
      p = sep + separator_.size();
      continue;
    }

    ++p;  // The opening quote.
    const size_t quote_line = line_number_;
    for (;;) {
      const char* quote =
          p < line.end ? static_cast<const char*>(std::memchr(p, '"', line.end - p)) : nullptr;
      if (quote == nullptr) {
        bytes.append(p, line.end);
        if (line.has_newline) {
          bytes.push_back('\n');
          if (ReadLine(&line)) {
            p = line.begin;
            continue;
          }
        }
        record->EndField();
        *open_quote_line = quote_line;
        return record->Size();
      }
      bytes.append(p, quote);
      p = quote + 1;
      // A doubled quote is tested first, so "a""b" gives a"b and the field stays open in between.
      if (p < line.end && *p == '"') {
        bytes.push_back('"');
        ++p;
      } else if (StartsWithSeparator(p, line.end)) {
        p += separator_.size();
        record->EndField();
        break;
      } else if (p == line.end) {
        record->EndField();
        return record->Size();
      } else {
        // A lone quote followed by other data is kept, so "a"b" also gives a"b.
        bytes.push_back('"');
      }
    }
  }
}

const char* CsvReader::FindSeparator(const char* p, const char* end) const {
  if (p == end) return nullptr;
  if (separator_.size() == 1) {
    return static_cast<const char*>(std::memchr(p, separator_[0], end - p));
  }
  const std::string_view rest(p, end - p);
  const size_t at = rest.find(separator_);
  return at == std::string_view::npos ? nullptr : p + at;
}

// The length test comes first so that memcmp does not read past end.
bool CsvReader::StartsWithSeparator(const char* p, const char* end) const {
  return static_cast<size_t>(end - p) >= separator_.size() &&
         std::memcmp(p, separator_.data(), separator_.size()) == 0;
}

}  // namespace textformat
