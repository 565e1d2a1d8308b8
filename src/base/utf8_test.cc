#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace base {
namespace {

TEST(Utf8Test, EscapesEveryByteThatIsNoPartOfUtf8AndNothingElse) {
  struct Case {
    const char* rule;
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"ASCII, a backslash and controls unchanged", "a\\x41\t\n\x7F", "a\\x41\t\n\x7F"},
      {"valid characters of two, three and four bytes unchanged",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF"},
      {"a Latin-1 byte, and all that follows it kept", "server\xF4 (refus\xE9)",
       "server\\xF4 (refus\\xE9)"},
      {"the lead byte of a character cut short at the end", "h\xC3", "h\\xC3"},
      {"a three-byte character cut short", "\xE2\x82", "\\xE2\\x82"},
      {"a four-byte character cut short before ASCII", "\xF0\x9F\x98!", "\\xF0\\x9F\\x98!"},
      {"a character cut short before another", "\xE2\x82\xC3\xA9", "\\xE2\\x82\xC3\xA9"},
      {"a continuation byte alone",
       "a\x80"
       "b",
       "a\\x80b"},
      {"overlong forms", "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF",
       "\\xC0\\xAF \\xC1\\xBF \\xE0\\x80\\xAF \\xF0\\x80\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80\x80\x80",
       "\\xF4\\x90\\x80\\x80 \\xF5\\x80\\x80\\x80"},
      {"NUL is a character", std::string_view("a\0\xFF", 3), std::string_view("a\0\\xFF", 6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.want);
    EXPECT_EQ(IsUtf8(c.text), c.text == c.want);
    EXPECT_TRUE(IsUtf8(EscapeInvalidUtf8(c.text)));
    std::string appended = "kept ";
    AppendEscapingInvalidUtf8(&appended, c.text);
    EXPECT_EQ(appended, "kept " + std::string(c.want));
  }
}

TEST(Utf8Test, EveryByteFrom0x80AloneIsEscaped) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    char want[8];
    std::snprintf(want, sizeof want, "\\x%02X", b);
    const std::string text(1, static_cast<char>(b));
    EXPECT_EQ(EscapeInvalidUtf8(text), want);
    EXPECT_EQ(Utf8SequenceLength(text), 0u);
  }
}

// Over every pair of bytes: what is UTF-8 stays as it is, what is not comes
// out UTF-8.
TEST(Utf8Test, WhatComesOutIsUtf8AndUtf8StaysAsItIs) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string text = {static_cast<char>(a), static_cast<char>(b)};
      const std::string out = EscapeInvalidUtf8(text);
      ASSERT_TRUE(IsUtf8(out)) << a << " " << b;
      if (IsUtf8(text)) {
        ASSERT_EQ(out, text) << a << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace base
