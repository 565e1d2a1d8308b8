#include "textformat/json_writer.h"

#include <gtest/gtest.h>

namespace textformat {
namespace {

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / ~ \x7f", "\"plain text / ~ \x7f\""},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\0\x01\b\f\x1f ", 6), R"("\u0000\u0001\u0008\u000c\u001f ")"},
      {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xEF\xBF\xBD kept", "\"\xEF\xBF\xBD kept\""},  // a real U+FFFD is valid UTF-8
      {"a\xFF"
       "b\x80",
       R"("a\ufffdb\ufffd")"},
      {"\xC3", R"("\ufffd")"},                                // truncated at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},                    // truncated before ASCII
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},            // three of four bytes
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriterTest, WritesMapInByteOrderOfNames) {
  std::string out;
  AppendJsonStringMap(&out, {});
  EXPECT_EQ(out, "{}");
  out.clear();
  AppendJsonStringMap(&out, {{"b", "2"}, {"A", "1"}, {"<x", "&"}, {"a", ""}});
  EXPECT_EQ(out, R"({"\u003cx":"\u0026","A":"1","a":"","b":"2"})");
}

}  // namespace
}  // namespace textformat
