// The records that the walk reads ahead, a batch at a time, held in one
// buffer: the assembled fields of every record lie back to back in it, and
// the batch keeps where each record begins and where each of its fields
// ends. A batch of tens of thousands of records so takes a few allocations
// in all, kept from batch to batch, instead of a string per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "defaultexport/csv/row_rules.h"
#include "textformat/csv_reader.h"

namespace defaultexport::csv {

class RecordBatch;

// The assembled fields of one record of a batch, in layout order. It names
// its record by batch and number, never by address, so that it stays valid
// while the batch grows, and shows the fields as they are when read; it ends
// with the batch's next Clear.
class RowFields {
 public:
  RowFields() = default;
  RowFields(const RecordBatch* batch, size_t record) : batch_(batch), record_(record) {}

  [[nodiscard]] size_t Size() const;
  // The field at position, valid until the batch next changes.
  [[nodiscard]] std::string_view operator[](size_t position) const;

 private:
  const RecordBatch* batch_ = nullptr;
  size_t record_ = 0;
};

class RecordBatch {
 public:
  // The most bytes a record's assembled fields may take: a field's end is
  // kept as 32 bits counted from its record's start.
  static constexpr size_t kMaxRecordBytes = size_t{1} << 31;

  // Empties the batch for records of width fields each, keeping its memory.
  void Clear(size_t width);
  // Makes room for records records of the batch's width taking bytes bytes
  // in all, so that a batch that stays within them is read without moving
  // its memory (each move would briefly hold the old and the new). The
  // room for field ends takes no more than bytes bytes itself: a batch of
  // very wide records grows it as it goes.
  void Reserve(size_t records, size_t bytes);

  // The records held.
  [[nodiscard]] size_t Size() const { return starts_.size(); }
  [[nodiscard]] size_t Width() const { return width_; }
  // The bytes the records take in the buffer, replaced fields included.
  [[nodiscard]] size_t Bytes() const { return bytes_.size(); }

  // Adds a record whose fields are all empty.
  void AddEmpty();
  // Adds record as assembleFields makes it of layout (whose positions must
  // be the batch's width) and separator. False, and the batch as it was,
  // when the assembled fields would take more than kMaxRecordBytes.
  [[nodiscard]] bool AddAssembled(const FieldLayout& layout, const textformat::CsvRecord& record,
                                  std::string_view separator);

  // The field at position of a record, valid until the batch next changes.
  [[nodiscard]] std::string_view Field(size_t record, size_t position) const;
  // Replaces the field at position of a record by text, which must not lie
  // in the batch and must leave the record under 4 GiB (kMaxRecordBytes
  // leaves room for the short texts the walk puts in). A text that fits
  // takes the field's place and the fields after it move up; a longer one
  // moves the record, the new text in it, to the end of the buffer, which
  // may then move as a whole. Views of the batch's bytes end here;
  // RowFields and positions do not.
  void SetField(size_t record, size_t position, std::string_view text);

  [[nodiscard]] RowFields Row(size_t record) const { return RowFields(this, record); }

 private:
  size_t width_ = 0;
  std::string bytes_;
  // Where record r begins in bytes_, and where its fields end, counted from
  // there: field p at ends_[r * width_ + p]. A field begins where the one
  // before it ends, the first where its record begins.
  std::vector<size_t> starts_;
  std::vector<uint32_t> ends_;
  // Where assembleFields put the fields of the record being added.
  std::vector<FieldRange> ranges_;
};

inline size_t RowFields::Size() const { return batch_->Width(); }

inline std::string_view RowFields::operator[](size_t position) const {
  return batch_->Field(record_, position);
}

inline std::string_view RecordBatch::Field(size_t record, size_t position) const {
  const size_t at = record * width_ + position;
  const size_t begin = position == 0 ? 0 : ends_[at - 1];
  return std::string_view(bytes_).substr(starts_[record] + begin, ends_[at] - begin);
}

}  // namespace defaultexport::csv
