#include "platform/console_line.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/memory_input.h"

namespace platform {
namespace {

TEST(ConsoleLineTest, ReadsOneLineAndLeavesTheRest) {
  struct Case {
    std::string input;
    bool fail_at_end;
    bool ok;
    std::string line;
    std::string rest;
  };
  const Case kCases[] = {
      {"secret\nmenu entry\n", false, true, "secret", "menu entry\n"},
      {"se\rcr\ret\r\n1\n", false, true, "secret", "1\n"},
      {"\n\n", false, true, "", "\n"},
      {"\r\n", false, true, "", ""},
      // The end of input or a read error ends a line begun.
      {"no line end", false, true, "no line end", ""},
      {"cut", true, true, "cut", ""},
      // Nothing at all is a failure, a lone carriage return is not.
      {"", false, false, "", ""},
      {"", true, false, "", ""},
      {"\r", false, true, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    testutil::MemoryInput in(c.input, 4096, c.fail_at_end);
    base::Result<std::string> got = ReadConsoleLine(&in);
    EXPECT_EQ(got.err.message(), c.ok ? "" : "console: end of input");
    EXPECT_EQ(got.value, c.line);
    EXPECT_EQ(in.rest(), c.rest);
  }
}

}  // namespace
}  // namespace platform
