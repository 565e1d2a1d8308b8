// Reads the operator's entries from standard input, one line at a time.
// A line ends at a line feed; a carriage return just before it is dropped
// with it; nothing else is trimmed. A line may take kMaxLineBytes bytes, its
// line end included.
#pragma once

#include <cstddef>
#include <string>

#include "platform/env.h"

namespace cmdline {

inline constexpr size_t kMaxLineBytes = 65536;

enum class LineStatus {
  kLine,     // *line holds the entry
  kEnd,      // end of input (or a read error) before any byte of a line
  kTooLong,  // the line exceeds kMaxLineBytes; nothing more is read
};

class LineReader {
 public:
  // Reads from in (platform::StandardInput() in the programs), which must
  // outlive the reader. Bytes read ahead of the current line stay in the
  // reader.
  explicit LineReader(platform::SequentialFile* in) : in_(in) {}
  LineStatus ReadLine(std::string* line);

 private:
  // The next byte of input; -1 at its end or on a read error.
  int NextByte();

  platform::SequentialFile* in_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool done_ = false;
};

}  // namespace cmdline
