#include "textformat/json_object_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace textformat {
namespace {

// Streams text and records every entry as "key:name=value".
base::Error Stream(std::string_view text, std::vector<std::string>* got) {
  static constexpr std::array<std::string_view, 2> kKeys = {"first", "second"};
  return StreamJsonStringObjects(
      text, kKeys, [got](int key, std::string_view name, std::string_view value) {
        got->push_back(std::to_string(key) + ":" + std::string(name) + "=" + std::string(value));
        return base::Error();
      });
}

TEST(StreamJsonStringObjectsTest, SkipsOtherMembersOfAnyShape) {
  std::vector<std::string> got;
  ASSERT_TRUE(
      Stream(" {\"o1\" : \"s\\\"}\", \"o2\":{\"a\":[1,{\"b\":\"]\"}]},\"o3\":-1.5e3,"
             "\"o4\":true,\r\n\t\"first\" : { \"a\" : \"x\" , \"b\":\"\\ud83d\\ude00\" } } ",
             &got)
          .ok());
  EXPECT_EQ(got, (std::vector<std::string>{"0:a=x", "0:b=\xF0\x9F\x98\x80"}));
}

TEST(StreamJsonStringObjectsTest, StreamsEntriesOfTheNamedMembers) {
  std::vector<std::string> got;
  ASSERT_TRUE(Stream(R"({"SECOND":{"b":"2","a\u003c":"x\"y\\z\n"},"other":[1,{"q":2}],)"
                     R"("first":{"n":null,"e":""},"first":null})",
                     &got)
                  .ok());
  EXPECT_EQ(got, (std::vector<std::string>{"1:b=2", "1:a<=x\"y\\z\n", "0:n=", "0:e="}));
  got.clear();
  EXPECT_TRUE(Stream("null", &got).ok());
  EXPECT_TRUE(got.empty());
}

// Strings without escapes are handed out as views of the caller's own
// bytes: a document of 36 MB is never copied. Escaped ones are unescaped.
TEST(StreamJsonStringObjectsTest, ReadsStringsInPlace) {
  const std::string text = R"({"first":{"name":"value","esc\u0041":"plain","k":"v\"w"}})";
  static constexpr std::string_view kKeys[] = {"first"};
  std::vector<std::string> got;
  std::vector<bool> in_place;
  auto inside = [&](std::string_view s) {
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  };
  base::Error err =
      StreamJsonStringObjects(text, kKeys, [&](int, std::string_view name, std::string_view value) {
        got.push_back(std::string(name) + "=" + std::string(value));
        in_place.push_back(inside(name));
        in_place.push_back(inside(value));
        return base::Error();
      });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"name=value", "escA=plain", "k=v\"w"}));
  EXPECT_EQ(in_place, (std::vector<bool>{true, true, false, true, true, false}));
}

TEST(StreamJsonStringObjectsTest, RefusesWhatItReadsWhenItIsNotRight) {
  const char* bad[] = {
      "\xEF\xBB\xBF{}",                  // byte-order mark
      "[]",                              // not an object
      R"({"first":[]})",                 // member not an object
      R"({"first":{"a":1}})",            // entry not a string
      "{\"first\":{\"a\":\"x\ty\"}}",    // raw control character in a value
      "{\"first\":{\"a\x01\":\"x\"}}",   // raw control character in a name
      R"({"first":{"a":"x"}} {})",       // content after the object
      R"({"first":{"a":"x")",            // cut short
      "",                                // nothing
      R"({"first":{"a":"x",}})",         // trailing comma
      R"({"first":{"a":"x" "b":"y"}})",  // missing comma
      R"({"first":{"a" "x"}})",          // missing colon
      R"({"first":{a:"x"}})",            // name not a string
      R"({"first":{"a":"\x"}})",         // unknown escape
      R"({"first":{"a":"\u12G4"}})",     // bad \u escape
      R"({"first":{"a":"\ud800"}})",     // lone high surrogate
      R"({"first":{"a":"\udc00x"}})",    // lone low surrogate
      "{\"first\":{\"a\":\"\xff\"}}",    // not UTF-8
      "{\"first\":{\"\xc3\":\"x\"}}",    // not UTF-8 in a name
      R"({"first":{"a":"x"})",           // object not closed
      R"({"other":[1,2)",                // skipped member cut short
      R"({"other":})",                   // skipped member without a value
      R"(nul)",                          // not a literal
  };
  for (const char* text : bad) {
    std::vector<std::string> got;
    EXPECT_FALSE(Stream(text, &got).ok()) << text;
  }
}

}  // namespace
}  // namespace textformat
