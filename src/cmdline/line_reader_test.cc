#include "cmdline/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/memory_input.h"

namespace cmdline {
namespace {

using testutil::MemoryInput;

struct Read {
  LineStatus status;
  std::string line;
};

std::vector<Read> ReadAll(const std::string& input, size_t chunk, bool fail_at_end = false) {
  MemoryInput in(input, chunk, fail_at_end);
  LineReader reader(&in);
  std::vector<Read> out;
  for (;;) {
    Read r;
    r.status = reader.ReadLine(&r.line);
    out.push_back(r);
    if (r.status != LineStatus::kLine) return out;
  }
}

bool operator==(const Read& a, const Read& b) { return a.status == b.status && a.line == b.line; }

void PrintTo(const Read& r, std::ostream* os) {
  *os << (r.status == LineStatus::kLine  ? "line"
          : r.status == LineStatus::kEnd ? "end"
                                         : "too long")
      << " \"" << r.line << "\"";
}

constexpr LineStatus kLine = LineStatus::kLine;
constexpr LineStatus kEnd = LineStatus::kEnd;
constexpr LineStatus kTooLong = LineStatus::kTooLong;

TEST(LineReaderTest, LinesEndAtLineFeedsWithTheirCarriageReturnDropped) {
  const std::string limit_line(kMaxLineBytes - 1, 'x');
  const struct {
    std::string input;
    std::vector<Read> want;
  } cases[] = {
      {"", {{kEnd, ""}}},
      {"1\nback\n", {{kLine, "1"}, {kLine, "back"}, {kEnd, ""}}},
      {"1\r\n2\r\n", {{kLine, "1"}, {kLine, "2"}, {kEnd, ""}}},
      // Only the carriage return right before the line end goes.
      {"a\rb\r\r\n \t \n", {{kLine, "a\rb\r"}, {kLine, " \t "}, {kEnd, ""}}},
      {"\n\n", {{kLine, ""}, {kLine, ""}, {kEnd, ""}}},
      // The last line needs no line end; a carriage return ending it goes.
      {"last", {{kLine, "last"}, {kEnd, ""}}},
      {"last\r", {{kLine, "last"}, {kEnd, ""}}},
      // Bytes pass as they are: UTF-8, a NUL, invalid UTF-8.
      {std::string("\xc3\xa9\0\xff\n", 5), {{kLine, std::string("\xc3\xa9\0\xff", 4)}, {kEnd, ""}}},
      // The line end counts towards the limit.
      {limit_line + "\nnext\n", {{kLine, limit_line}, {kLine, "next"}, {kEnd, ""}}},
      {limit_line + "x\nnext\n", {{kTooLong, ""}}},
      {limit_line + "\r\n", {{kTooLong, ""}}},
      {limit_line + "x", {{kLine, limit_line + "x"}, {kEnd, ""}}},
      {limit_line + "xx", {{kTooLong, ""}}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{5000}, size_t{1} << 20}) {
      EXPECT_EQ(ReadAll(c.input, chunk), c.want)
          << "input of " << c.input.size() << " bytes: " << c.input.substr(0, 20) << ", chunk "
          << chunk;
    }
  }
}

TEST(LineReaderTest, AReadErrorEndsTheInputAfterWhatWasRead) {
  EXPECT_EQ(ReadAll("1\npart", 3, /*fail_at_end=*/true),
            (std::vector<Read>{{kLine, "1"}, {kLine, "part"}, {kEnd, ""}}));
  EXPECT_EQ(ReadAll("", 3, /*fail_at_end=*/true), (std::vector<Read>{{kEnd, ""}}));
}

TEST(LineReaderTest, NothingIsReadAfterTheEnd) {
  MemoryInput in("a\n", 100);
  LineReader reader(&in);
  std::string line = "stale";
  EXPECT_EQ(reader.ReadLine(&line), kLine);
  EXPECT_EQ(reader.ReadLine(&line), kEnd);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.ReadLine(&line), kEnd);
}

}  // namespace
}  // namespace cmdline
