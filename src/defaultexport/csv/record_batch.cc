/*
 * Packs the assembled fields of many records into one byte buffer and replaces single fields in
 * it. Clear sets the width that later index arithmetic relies on, so it comes before Reserve and
 * before adding records. Each record added puts one entry in starts_ and width_ entries in ends_,
 * and SetField finds a field by that fixed stride.
 */
#include "defaultexport/csv/record_batch.h"

#include <algorithm>
#include <cstring>

namespace defaultexport::csv {

void RecordBatch::Clear(size_t width) {
  width_ = width;
  bytes_.clear();
  starts_.clear();
  ends_.clear();
}

void RecordBatch::Reserve(size_t records, size_t bytes) {
  starts_.reserve(records);
  ends_.reserve(std::min(records * width_, bytes / sizeof(uint32_t)));
  bytes_.reserve(bytes);
}

void RecordBatch::AddEmpty() {
  starts_.push_back(bytes_.size());
  // Ends count from the record's start, so width_ zeros describe empty fields that take no bytes.
  ends_.insert(ends_.end(), width_, 0);
}

bool RecordBatch::AddAssembled(const FieldLayout& layout, const textformat::CsvRecord& record,
                               std::string_view separator) {
  const size_t start = bytes_.size();
  ranges_.resize(width_);
  assembleFields(layout, record, separator, &bytes_, ranges_);
  if (bytes_.size() - start > kMaxRecordBytes) {
    // Neither starts_ nor ends_ has been touched yet, so cutting the bytes back undoes the whole
    // addition.
    bytes_.resize(start);
    return false;
  }
  starts_.push_back(start);
  // The fields lie one after another, in position order.
  for (const FieldRange& range : ranges_) {
    ends_.push_back(static_cast<uint32_t>(range.begin + range.size - start));
  }
  return true;
}

void RecordBatch::SetField(size_t record, size_t position, std::string_view text) {
  const size_t first = record * width_;
  const size_t at = first + position;
  const size_t last = first + width_ - 1;
  const size_t start = starts_[record];
  const size_t begin = start + (position == 0 ? 0 : ends_[at - 1]);
  const size_t end = start + ends_[at];
  const size_t record_end = start + ends_[last];
  const size_t size = end - begin;
  if (text.size() <= size) {
    char* bytes = bytes_.data();
    std::memcpy(bytes + begin, text.data(), text.size());
    const size_t shift = size - text.size();
    if (shift == 0) return;
    // With fields "ab", "cde", "f" (ends 2, 5, 6), putting "x" at position 1 moves "f" down by 2
    // and leaves ends 2, 3, 4. The ranges may overlap, hence memmove. Later records stay where
    // they are.
    std::memmove(bytes + begin + text.size(), bytes + end, record_end - end);
    for (size_t i = at; i <= last; ++i) ends_[i] -= static_cast<uint32_t>(shift);
    return;
  }
  // The record goes again at the end, with the new text; its old bytes stay
  // unused until the batch is cleared.
  const size_t moved = bytes_.size();
  const size_t before = begin - start;
  const size_t after = record_end - end;
  bytes_.resize(moved + before + text.size() + after);
  // Fetched after the resize, which may have moved the buffer.
  char* bytes = bytes_.data();
  std::memcpy(bytes + moved, bytes + start, before);
  std::memcpy(bytes + moved + before, text.data(), text.size());
  std::memcpy(bytes + moved + before + text.size(), bytes + end, after);
  const size_t growth = text.size() - size;
  for (size_t i = at; i <= last; ++i) ends_[i] += static_cast<uint32_t>(growth);
  starts_[record] = moved;
}

}  // namespace defaultexport::csv
