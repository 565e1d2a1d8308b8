#include "cmdline/line_reader.h"

namespace cmdline {

LineStatus LineReader::ReadLine(std::string* line) {
  line->clear();
  if (done_) return LineStatus::kEnd;
  for (;;) {
    int c = std::fgetc(in_);
    if (c == EOF) {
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
