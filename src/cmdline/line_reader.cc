#include "cmdline/line_reader.h"

namespace cmdline {

int LineReader::NextByte() {
  if (pos_ == end_) {
    base::Result<size_t> got = in_->Read(buf_, sizeof buf_);
    if (!got.err.ok() || got.value == 0) return -1;
    pos_ = 0;
    end_ = got.value;
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

LineStatus LineReader::ReadLine(std::string* line) {
  line->clear();
  if (done_) return LineStatus::kEnd;
  for (;;) {
    int c = NextByte();
    if (c < 0) {
      done_ = true;
      if (line->empty()) return LineStatus::kEnd;
      if (line->back() == '\r') line->pop_back();
      return LineStatus::kLine;
    }
    if (c == '\n') {
      // The line end counts towards the limit.
      if (line->size() + 1 > kMaxLineBytes) break;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return LineStatus::kLine;
    }
    line->push_back(static_cast<char>(c));
    if (line->size() > kMaxLineBytes) break;
  }
  done_ = true;
  line->clear();
  return LineStatus::kTooLong;
}

}  // namespace cmdline
