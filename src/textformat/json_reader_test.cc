#include "textformat/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "textformat/json_writer.h"

namespace textformat {
namespace {

using StringMap = std::map<std::string, std::string>;
using testing::HasSubstr;

// Reads text and records every member as name and type.
base::Error ReadTypes(std::string_view text,
                      std::vector<std::pair<std::string, JsonType>>* members) {
  return ReadJsonObject(text, [members](std::string_view name, JsonValue& value) {
    members->emplace_back(std::string(name), value.Type());
    return base::Error();
  });
}

TEST(JsonReaderTest, HandsOutMembersInDocumentOrder) {
  std::vector<std::pair<std::string, JsonType>> got;
  ASSERT_TRUE(ReadTypes(R"( {"s":"x","n":-1.5e3,"b":true,"z":null,"a":[1,{}],"o":{"k":[]},)"
                        R"("s":"again","\u0041\n":0} )",
                        &got)
                  .ok());
  const std::vector<std::pair<std::string, JsonType>> want = {
      {"s", JsonType::kString}, {"n", JsonType::kNumber},   {"b", JsonType::kBool},
      {"z", JsonType::kNull},   {"a", JsonType::kArray},    {"o", JsonType::kObject},
      {"s", JsonType::kString}, {"A\n", JsonType::kNumber},
  };
  EXPECT_EQ(got, want);

  got.clear();
  EXPECT_TRUE(ReadTypes(" null ", &got).ok());
  EXPECT_TRUE(ReadTypes("{}", &got).ok());
  EXPECT_TRUE(got.empty());
}

TEST(JsonReaderTest, RefusesInvalidTexts) {
  const std::string_view cases[] = {
      "",
      "  ",
      "{",
      "{\"a\":1",
      "{}}",
      "{} x",
      "{}{}",
      "null x",
      "\xEF\xBB\xBF{}",
      "{\"a\":1,}",
      "{,\"a\":1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\" 1}",
      "{\"a\"}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":1}]",
      // Invalid inside members that no reader looks at.
      "{\"u\":[1,]}",
      "{\"u\":[1 2]}",
      "{\"u\":{\"v\":[tru]}}",
      "{\"u\":nul}",
      "{\"u\":True}",
      "{\"u\":01}",
      "{\"u\":000000000000000000000001}",
      "{\"u\":-099999999999999999999}",
      "{\"u\":99999999999999999999.}",
      "{\"u\":1e400e1}",
      "{\"u\":99999999999999999999999 1}",
      "{\"u\":99999999999999999999999,}",
      "{\"u\":1.}",
      "{\"u\":-}",
      "{\"u\":+1}",
      "{\"u\":NaN}",
      "{\"u\":0x10}",
      "{\"u\":\"\\x\"}",
      "{\"u\":\"\\u12\"}",
      "{\"u\":\"a\tb\"}",
      "{\"u\":\"\xFF\"}",
      "{\"u\":\"\xC3\"}",
      "{\"\xC3\":1}",
      "{\"u\":/*c*/1}",
      std::string_view("{\"u\":\"a\0b\"}", 11),
      std::string_view("{}\0", 3),
  };
  for (std::string_view text : cases) {
    std::vector<std::pair<std::string, JsonType>> got;
    base::Error err = ReadTypes(text, &got);
    EXPECT_FALSE(err.ok()) << testing::PrintToString(text);
    EXPECT_THAT(err.message(), HasSubstr("invalid JSON: ")) << testing::PrintToString(text);
    EXPECT_TRUE(got.empty()) << testing::PrintToString(text);
  }
}

// A number beyond what a 64-bit integer or a double holds is JSON: every
// member is handed out, the other values as they are.
TEST(JsonReaderTest, NumbersOutOfRangeAreNumbers) {
  std::vector<std::pair<std::string, JsonType>> got;
  std::string text = R"({"a":99999999999999999999999,"s":"-99999999999999999999999 \" 1e999",)"
                     R"("n":[-99999999999999999999999,1e400,-1E+400,1e-400],"b":1e309,"i":7})";
  ASSERT_TRUE(ReadTypes(text, &got).ok());
  const std::vector<std::pair<std::string, JsonType>> want = {
      {"a", JsonType::kNumber}, {"s", JsonType::kString}, {"n", JsonType::kArray},
      {"b", JsonType::kNumber}, {"i", JsonType::kNumber},
  };
  EXPECT_EQ(got, want);

  std::string s;
  int64_t i = 0;
  base::Error err = ReadJsonObject(text, [&](std::string_view name, JsonValue& value) {
    if (name == "s") s = value.GetString().value;
    if (name == "i") i = value.GetInt64().value;
    return base::Error();
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s, "-99999999999999999999999 \" 1e999");
  EXPECT_EQ(i, 7);
}

TEST(JsonReaderTest, RefusesTopLevelNonObject) {
  for (std::string_view text : {"[]", "1", "\"s\"", "true"}) {
    std::vector<std::pair<std::string, JsonType>> got;
    base::Error err = ReadTypes(text, &got);
    EXPECT_THAT(err.message(), HasSubstr("expected a JSON object")) << text;
  }
}

TEST(JsonReaderTest, StopsAtFirstCallbackError) {
  int calls = 0;
  base::Error err = ReadJsonObject(R"({"a":1,"b":2})", [&calls](std::string_view, JsonValue&) {
    ++calls;
    return base::Error("stop here", base::ErrorKind::kInvalidArgument);
  });
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(calls, 1);
}

// Reads the member "v" of text with get and returns its outcome.
template <typename T>
base::Result<T> ReadMember(std::string_view text, base::Result<T> (JsonValue::*get)() const) {
  base::Result<T> out;
  base::Error err = ReadJsonObject(text, [&](std::string_view, JsonValue& value) {
    out = (value.*get)();
    return base::Error();
  });
  if (!err.ok()) out.err = err;
  return out;
}

TEST(JsonValueTest, GetInt64TakesOnlyIntegerLiterals) {
  struct Case {
    std::string_view value;
    int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"42", 42, true},
      {"-7", -7, true},
      {"null", 0, true},
      {"9223372036854775807", INT64_MAX, true},
      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775809", 0, false},
      {"1.0", 0, false},
      {"1e3", 0, false},
      {"\"12\"", 0, false},
      {"true", 0, false},
      {"[1]", 0, false},
  };
  for (const Case& c : cases) {
    auto got = ReadMember("{\"v\":" + std::string(c.value) + "}", &JsonValue::GetInt64);
    EXPECT_EQ(got.err.ok(), c.ok) << c.value << ": " << got.err.message();
    if (c.ok) {
      EXPECT_EQ(got.value, c.want) << c.value;
    }
  }
  EXPECT_EQ(ReadMember(R"({"v":1.5})", &JsonValue::GetInt64).err.message(),
            "expected an integer, not a number with a fraction or exponent");
  for (std::string_view big :
       {"9223372036854775808", "18446744073709551616", "99999999999999999999999",
        "-9223372036854775809", "-99999999999999999999999"}) {
    EXPECT_EQ(ReadMember("{\"v\":" + std::string(big) + "}", &JsonValue::GetInt64).err.message(),
              "integer out of the signed 64-bit range")
        << big;
  }
  for (const std::string& big :
       {std::string("1e400"), std::string("-1.5E+999"), "1" + std::string(400, '0') + ".5"}) {
    EXPECT_EQ(ReadMember("{\"v\":" + big + "}", &JsonValue::GetInt64).err.message(),
              "expected an integer, not a number with a fraction or exponent")
        << big;
  }
  EXPECT_EQ(ReadMember(R"({"v":"12"})", &JsonValue::GetInt64).err.message(),
            "expected an integer, not a string");
}

TEST(JsonValueTest, GetStringUnescapesAndChecksType) {
  auto s = ReadMember(R"({"v":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", &JsonValue::GetString);
  EXPECT_TRUE(s.err.ok());
  EXPECT_EQ(s.value, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ReadMember(R"({"v":null})", &JsonValue::GetString).value, "");
  EXPECT_EQ(ReadMember(R"({"v":1})", &JsonValue::GetString).err.message(),
            "expected a string, not a number");
}

// Reads every member of text into one map with GetStringMap.
base::Error ReadMaps(std::string_view text, StringMap* out) {
  return ReadJsonObject(
      text, [out](std::string_view, JsonValue& value) { return value.GetStringMap(out); });
}

TEST(JsonValueTest, GetStringMap) {
  StringMap m = {{"old", "kept"}};
  EXPECT_TRUE(ReadMaps(R"({"m":{"b":"1","a":"2","b":"3","n":null,"Old":"x"},"z":null})", &m).ok());
  EXPECT_EQ(m, (StringMap{{"Old", "x"}, {"a", "2"}, {"b", "3"}, {"n", ""}, {"old", "kept"}}));

  for (std::string_view text : {R"({"m":{"port":1433}})", R"({"m":{"a":"x","f":false}})",
                                R"({"m":{"a":["x"]}})", R"({"m":{"a":{}}})"}) {
    StringMap got;
    EXPECT_THAT(ReadMaps(text, &got).message(), HasSubstr("expected a string, not")) << text;
  }
  StringMap got;
  EXPECT_EQ(ReadMaps(R"({"m":{"port":1433}})", &got).message(),
            "entry \"port\": expected a string, not a number");
  EXPECT_EQ(ReadMaps(R"({"m":["a"]})", &got).message(), "expected an object, not an array");
  EXPECT_EQ(ReadMaps(R"({"m":"a"})", &got).message(), "expected an object, not a string");
}

TEST(JsonValueTest, StringMapRoundTrip) {
  const StringMap want = {
      {"", "empty name"},
      {"plain", "value"},
      {"ctl\x01\x1f\x7f", "tab\there\nline\rcr\b\f"},
      {"<script>&", "a > b && c < d"},
      {"q\"uote", "back\\slash \\u0041 \"x\""},
      {"caf\xC3\xA9", "\xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {std::string("nul\0inside", 10), std::string("\0", 1)},
  };
  std::string text = R"({"m":)";
  AppendJsonStringMap(&text, want);
  text += "}";
  StringMap got;
  base::Error err = ReadMaps(text, &got);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, want);
}

TEST(MatchMemberTest, IgnoresLetterCase) {
  constexpr std::array<std::string_view, 3> kKeys = {"endpoint", "daysToKeepFiles", "csv"};
  EXPECT_EQ(MatchMember("endpoint", kKeys), 0);
  EXPECT_EQ(MatchMember("ENDPOINT", kKeys), 0);
  EXPECT_EQ(MatchMember("DaysToKeepFILES", kKeys), 1);
  EXPECT_EQ(MatchMember("Csv", kKeys), 2);
  EXPECT_EQ(MatchMember("cs", kKeys), -1);
  EXPECT_EQ(MatchMember("csvs", kKeys), -1);
  EXPECT_EQ(MatchMember("", kKeys), -1);
}

}  // namespace
}  // namespace textformat
