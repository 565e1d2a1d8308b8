// Reads the operator's entries from standard input, one line at a time.
// A line ends at a line feed; a carriage return just before it is dropped
// with it; nothing else is trimmed. A line may take kMaxLineBytes bytes, its
// line end included.
#pragma once

#include <cstdio>
#include <string>

namespace cmdline {

inline constexpr size_t kMaxLineBytes = 65536;

enum class LineStatus {
  kLine,     // *line holds the entry
  kEnd,      // end of input (or a read error) before any byte of a line
  kTooLong,  // the line exceeds kMaxLineBytes; nothing more is read
};

class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in) {}
  LineStatus ReadLine(std::string* line);

 private:
  std::FILE* in_;
  bool done_ = false;
};

}  // namespace cmdline
