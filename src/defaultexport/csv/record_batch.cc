#include "defaultexport/csv/record_batch.h"

#include <cstring>

namespace defaultexport::csv {

void RecordBatch::Clear(size_t width) {
  width_ = width;
  bytes_.clear();
  starts_.clear();
  ends_.clear();
}

void RecordBatch::AddEmpty() {
  starts_.push_back(bytes_.size());
  ends_.insert(ends_.end(), width_, bytes_.size());
}

void RecordBatch::AddAssembled(const FieldLayout& layout, const textformat::CsvRecord& record,
                               std::string_view separator) {
  starts_.push_back(bytes_.size());
  ranges_.resize(width_);
  assembleFields(layout, record, separator, &bytes_, ranges_);
  // The fields lie one after another, in position order.
  for (const FieldRange& range : ranges_) ends_.push_back(range.begin + range.size);
}

void RecordBatch::SetField(size_t record, size_t position, std::string_view text) {
  const size_t first = record * width_;
  const size_t at = first + position;
  const size_t last = first + width_ - 1;
  const size_t start = starts_[record];
  const size_t begin = position == 0 ? start : ends_[at - 1];
  const size_t end = ends_[at];
  const size_t record_end = ends_[last];
  if (text.size() <= end - begin) {
    char* bytes = bytes_.data();
    std::memcpy(bytes + begin, text.data(), text.size());
    const size_t shift = end - begin - text.size();
    if (shift == 0) return;
    std::memmove(bytes + begin + text.size(), bytes + end, record_end - end);
    for (size_t i = at; i <= last; ++i) ends_[i] -= shift;
    return;
  }
  // The record goes again at the end, with the new text; its old bytes stay
  // unused until the batch is cleared.
  const size_t moved = bytes_.size();
  const size_t before = begin - start;
  const size_t after = record_end - end;
  bytes_.resize(moved + before + text.size() + after);
  char* bytes = bytes_.data();
  std::memcpy(bytes + moved, bytes + start, before);
  std::memcpy(bytes + moved + before, text.data(), text.size());
  std::memcpy(bytes + moved + before + text.size(), bytes + end, after);
  for (size_t i = first; i < at; ++i) ends_[i] = ends_[i] - start + moved;
  for (size_t i = at + 1; i <= last; ++i) ends_[i] = ends_[i] - end + moved + before + text.size();
  ends_[at] = moved + before + text.size();
  starts_[record] = moved;
}

}  // namespace defaultexport::csv
