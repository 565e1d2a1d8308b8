// Reading records in the CSV dialect of the files `courier` reads, one record
// at a time, from a source of any size.
//
// The dialect, as this reader applies it:
// - The separator is the first UTF-8 character of the configured delimiter;
//   further characters are ignored. A delimiter that is empty, begins with an
//   invalid UTF-8 sequence, or whose first character is NUL, '"', CR or LF is
//   unusable: every call of Next fails, the first one too, even on an empty
//   source.
// - Lines end with LF. A CR just before an LF, and a CR that ends the source,
//   is dropped, inside quoted fields too; any other CR is data.
// - A line with nothing on it (also a lone CR LF) is skipped and is no record.
//   A line of only white space is a record with one empty field.
// - Unicode white space at the start of every field is dropped; the rest of a
//   field is kept as it is, trailing white space included. The separator is
//   never dropped, even when it is a white-space character (a tab, say).
// - A field that then begins with '"' is quoted: it ends at a '"' followed by
//   the separator or by the end of its line, "" inside it is one '"', and it
//   may span lines (each line end inside it reads as one LF). Any other '"' is
//   taken literally, in quoted and unquoted fields alike.
// - A quoted field still open at the end of the source makes its record an
//   error: every line after its opening quote went into it, so no record of
//   those lines can be trusted. Its fields, the open one holding the rest of
//   the source, are returned all the same, and nothing follows it.
// - The first record fixes the number of fields. A later record with another
//   number is reported as an error for that record; its fields are returned
//   all the same, and the next call goes on with the record after it.
// - Nothing is done about a byte-order mark: it stays part of the first field.
//   Bytes that are not valid UTF-8 are data like any other.
//
// A record must fit in memory; the source as a whole need not.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"

namespace textformat {

// What one call of CsvReader::Next found. The two failures differ in what the
// caller may do next: after kBadRecord it reads on, after kFailed nothing more
// can be read.
enum class CsvReadStatus {
  // *fields holds the next record.
  kRecord,
  // The next record has a field count other than the first record's, or a
  // quoted field that the source ends in. *fields holds it and *err says
  // why; it is consumed, and the next call reads on after it.
  kBadRecord,
  // The source holds no further record.
  kEnd,
  // The reader has failed for good: the separator is unusable (*err of kind
  // kInvalidArgument) or reading the source failed. Every later call returns
  // kFailed with the same error.
  kFailed,
};

// One record as CsvReader::Next gives it: the bytes of its fields back to
// back in one buffer, and where each field ends, so that reading a record
// makes no string of its own per field. Reusing one CsvRecord across records
// keeps its memory.
class CsvRecord {
 public:
  [[nodiscard]] size_t Size() const { return ends_.size(); }
  [[nodiscard]] std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

  void Clear() {
    bytes_.clear();
    ends_.clear();
  }
  // Adds a field at the end.
  void Add(std::string_view field) {
    bytes_.append(field);
    EndField();
  }

 private:
  friend class CsvReader;

  // Ends the field whose bytes were appended last.
  void EndField() { ends_.push_back(bytes_.size()); }

  std::string bytes_;
  std::vector<size_t> ends_;
};

class CsvReader {
 public:
  static constexpr size_t kDefaultBufferSize = size_t{64} * 1024;

  // Reads from *file, which must outlive the reader. buffer_size is the size
  // of each read from the file; the buffer grows beyond it only for a line
  // that does not fit.
  CsvReader(platform::SequentialFile* file, std::string_view delimiter,
            size_t buffer_size = kDefaultBufferSize);
  // Reads text, which must outlive the reader, without copying it.
  CsvReader(std::string_view text, std::string_view delimiter);

  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record into *record, reusing its memory; it holds the
  // record for kRecord and kBadRecord. *err is set for kBadRecord and kFailed
  // and left alone otherwise.
  [[nodiscard]] CsvReadStatus Next(CsvRecord* record, base::Error* err);
  // The same with each field in a string of its own, reusing the strings
  // already in *fields.
  [[nodiscard]] CsvReadStatus Next(std::vector<std::string>* fields, base::Error* err);

  // True once every further Next returns kFailed.
  [[nodiscard]] bool Failed() const { return !failure_.ok(); }

 private:
  // One line of input, without its LF and without a CR just before it. Points
  // into the buffer; valid until the next ReadLine.
  struct Line {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool has_newline = false;
  };

  void SetSeparator(std::string_view delimiter);
  // Returns false at the end of the source or on a failed read (failure_).
  bool ReadLine(Line* line);
  // Makes more of the source available after end_; sets eof_ or failure_.
  void Fill();
  // Parses the record that starts on *line, reading further lines while a
  // quoted field spans them. Returns the number of fields. *open_quote_line
  // is the line of the opening quote of a quoted field that the source ended
  // in, or 0.
  size_t ParseRecord(Line line, CsvRecord* record, size_t* open_quote_line);
  // The first byte at or after p that is no white space, or the separator.
  const char* SkipSpace(const char* p, const char* end) const;
  const char* FindSeparator(const char* p, const char* end) const;
  bool StartsWithSeparator(const char* p, const char* end) const;

  platform::SequentialFile* file_ = nullptr;
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  const char* data_ = nullptr;
  size_t pos_ = 0;   // Start of what is not yet consumed.
  size_t scan_ = 0;  // [pos_, scan_) is known to hold no LF.
  size_t end_ = 0;   // End of the bytes read so far.
  bool eof_ = false;

  std::string separator_;
  base::Error failure_;
  size_t line_number_ = 0;
  size_t field_count_ = 0;  // 0 until the first record fixes it.
  // What the form of Next with strings reads into first.
  CsvRecord scratch_;
};

}  // namespace textformat
