#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

// Every byte value against the classes it belongs to: the edges of each
// range, and the bytes above 0x7f that a locale might call letters.
TEST(AsciiTest, ClassesCoverExactlyTheirRanges) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    const bool hex_letter = (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    SCOPED_TRACE(b);
    EXPECT_EQ(IsAsciiDigit(c), digit);
    EXPECT_EQ(IsAsciiAlpha(c), upper || lower);
    EXPECT_EQ(IsAsciiAlphanumeric(c), digit || upper || lower);
    EXPECT_EQ(IsAsciiHexDigit(c), digit || hex_letter);
    EXPECT_EQ(IsAsciiBlank(c), b == ' ' || b == '\t');
    EXPECT_EQ(AsciiToLower(c), upper ? static_cast<char>(b + 32) : c);
    EXPECT_EQ(AsciiToUpper(c), lower ? static_cast<char>(b - 32) : c);
    EXPECT_EQ(HexDigitValue(c), digit ? b - '0' : hex_letter ? (b | 0x20) - 'a' + 10 : -1);
  }
}

TEST(AsciiTest, TextFunctions) {
  EXPECT_EQ(AsciiLower("Content-TYPE: X/y"), "content-type: x/y");
  // UTF-8 letters are left alone, even where a locale would map them.
  EXPECT_EQ(AsciiLower("\xc3\x84Z\xc3\xa4"), "\xc3\x84z\xc3\xa4");
  EXPECT_EQ(AsciiLower(""), "");

  struct TrimCase {
    std::string_view in, out;
  };
  for (const TrimCase& c :
       {TrimCase{" \t a b \t ", "a b"}, TrimCase{"a", "a"}, TrimCase{" \t ", ""}, TrimCase{"", ""},
        TrimCase{"\r\na\n ", "\r\na\n"}, TrimCase{"\xa0x\xa0", "\xa0x\xa0"}}) {
    EXPECT_EQ(TrimAsciiBlanks(c.in), c.out) << c.in;
  }

  struct CompareCase {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  };
  for (const CompareCase& c : {
           CompareCase{"Location:", "location:", true, true},
           CompareCase{"LOCATION: /x", "location:", false, true},
           CompareCase{"locatio", "location:", false, false},
           CompareCase{"", "", true, true},
           CompareCase{"abc", "", false, true},
           // '[' and '{' sit 0x20 apart like 'A' and 'a' but are not letters.
           CompareCase{"[", "{", false, false},
           CompareCase{"\xc3\x84", "\xc3\xa4", false, false},
       }) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoringAsciiCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoringAsciiCase(c.a, c.b), c.a_starts_with_b);
  }
}

}  // namespace
}  // namespace base
