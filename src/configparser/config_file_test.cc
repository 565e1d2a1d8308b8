#include "configparser/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testutil/memory_file_env.h"
#include "testutil/temp_dir.h"

namespace configparser {
namespace {

using testing::HasSubstr;

const StringMap kDefaultHeaders = {{"Accept", "application/json"}, {"Authorization", "Bearer "}};

TEST(ConfigFileTest, LoadsEveryField) {
  auto cfg = ParseConfigFile(R"({
    "endpoint": "https://kelvane.example/api",
    "token": "t0k",
    "requestHeaders": {"X-Site": "7"},
    "daysToKeepFiles": 30,
    "database": {"username": "sa", "ip": "10.0.0.1", "query": "SELECT 1"},
    "csv": {"delimiter": ";"},
    "multiSelectSeparator": {"delimiter": "|"},
    "columnMaps": {"mrn": "medical_record_number"},
    "questionnaireColumnMaps": {"q1": "a"}
  })");
  ASSERT_TRUE(cfg.err.ok()) << cfg.err.message();
  const ConfigFile& c = cfg.value;
  EXPECT_EQ(c.Endpoint, "https://kelvane.example/api");
  EXPECT_EQ(c.Token, "t0k");
  EXPECT_EQ(c.RequestHeaders,
            (StringMap{
                {"Accept", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Site", "7"}}));
  EXPECT_EQ(c.DaysToKeepFiles, 30);
  EXPECT_EQ(c.Database, (StringMap{{"ip", "10.0.0.1"}, {"query", "SELECT 1"}, {"username", "sa"}}));
  EXPECT_EQ(c.Csv, (StringMap{{"delimiter", ";"}}));
  EXPECT_EQ(c.MultiSelectSeparator, (StringMap{{"delimiter", "|"}}));
  EXPECT_EQ(c.ColumnMaps, (StringMap{{"mrn", "medical_record_number"}}));
  EXPECT_EQ(c.QuestionnaireColumnMaps, (StringMap{{"q1", "a"}}));
  EXPECT_EQ(Lookup(c.Csv, "delimiter"), ";");
  EXPECT_EQ(Lookup(c.Csv, "Delimiter"), "");
  EXPECT_EQ(Lookup(c.Database, "name"), "");
}

// What one loadable text yields, shown through the fields it touches.
struct LoadCase {
  std::string_view name;
  std::string_view text;
  std::string endpoint;
  int64_t days;
  StringMap headers;
  StringMap database;
};

TEST(ConfigFileTest, LoadsEdgeCases) {
  const LoadCase cases[] = {
      {"empty object", "{}", "", 0, kDefaultHeaders, {}},
      {"top-level null", " null ", "", 0, kDefaultHeaders, {}},
      {"null members",
       R"({"endpoint":null,"daysToKeepFiles":null,"database":null})",
       "",
       0,
       kDefaultHeaders,
       {}},
      {"key in capitals",
       R"({"ENDPOINT":"https://e","DaysToKeepFiles":3})",
       "https://e",
       3,
       kDefaultHeaders,
       {}},
      {"unknown keys ignored",
       R"({"endpointX":"a","port":[1,{"x":true}],"endpoint":"b"})",
       "b",
       0,
       kDefaultHeaders,
       {}},
      {"later duplicate wins, objects merge entry by entry",
       R"({"endpoint":"a","Endpoint":"b","daysToKeepFiles":5,
        "daysToKeepFiles":null,"database":{"ip":"1","name":"m"},"DATABASE":{"name":"n"}})",
       "b",
       0,
       kDefaultHeaders,
       {{"ip", "1"}, {"name", "n"}}},
      {"a later null object empties it",
       R"({"database":{"ip":"1"},"Database":null,"database":{"name":"n"}})",
       "",
       0,
       kDefaultHeaders,
       {{"name", "n"}}},
      {"negative days", R"({"daysToKeepFiles":-4})", "", -4, kDefaultHeaders, {}},
      {"entry names exact, empty username kept",
       R"({"database":{"Username":"u","username":"","IP":"x"}})",
       "",
       0,
       kDefaultHeaders,
       {{"IP", "x"}, {"Username", "u"}, {"username", ""}}},
      {"Authorization replaced, other spellings kept",
       R"({"token":"abc","requestHeaders":{"Authorization":"Basic x","authorization":"y",
        "ACCEPT":"text/csv","Accept":"*/*"}})",
       "",
       0,
       {{"ACCEPT", "text/csv"},
        {"Accept", "application/json"},
        {"Authorization", "Bearer abc"},
        {"authorization", "y"}},
       {}},
  };
  for (const LoadCase& c : cases) {
    auto cfg = ParseConfigFile(c.text);
    ASSERT_TRUE(cfg.err.ok()) << c.name << ": " << cfg.err.message();
    EXPECT_EQ(cfg.value.Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cfg.value.DaysToKeepFiles, c.days) << c.name;
    EXPECT_EQ(cfg.value.RequestHeaders, c.headers) << c.name;
    EXPECT_EQ(cfg.value.Database, c.database) << c.name;
  }
}

TEST(ConfigFileTest, RefusesBadTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"{\"endpoint\":\"a\"", "invalid JSON"},
      {"\xEF\xBB\xBF{}", "invalid JSON"},
      {"{\"unknown\":[1,]}", "invalid JSON"},
      {"[]", "expected a JSON object"},
      {R"({"daysToKeepFiles":"30"})", "member daysToKeepFiles: expected an integer, not a string"},
      {R"({"daysToKeepFiles":1.5})", "member daysToKeepFiles: expected an integer"},
      {R"({"daysToKeepFiles":30.0})", "member daysToKeepFiles: expected an integer"},
      {R"({"DAYSTOKEEPFILES":9223372036854775808})", "member DAYSTOKEEPFILES: integer out of"},
      {R"({"questionnaireColumnMaps":[]})",
       "member questionnaireColumnMaps: expected an object, not an array"},
      {R"({"database":{"ip":"h","port":1433}})",
       "member database: entry \"port\": expected a string, not a number"},
      {R"({"csv":{"delimiter":null,"x":false}})", "member csv: entry \"x\": expected a string"},
      {R"({"endpoint":1})", "member endpoint: expected a string, not a number"},
      {R"({"token":{}})", "member token: expected a string, not an object"},
      {R"({"requestHeaders":"x"})", "member requestHeaders: expected an object, not a string"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfigFile(c.text);
    EXPECT_FALSE(cfg.err.ok()) << c.text;
    EXPECT_THAT(cfg.err.message(), HasSubstr(c.error)) << c.text;
  }
}

// A number too large for its member is out of range, with the member named
// as written, never invalid JSON; one in a member that has no effect is
// ignored as the member is.
TEST(ConfigFileTest, NumbersTooLargeAreOutOfRangeForTheirMember) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: loads
  };
  const Case kCases[] = {
      {R"({"daysToKeepFiles":99999999999999999999999})",
       "member daysToKeepFiles: integer out of the signed 64-bit range"},
      {R"({"DaysToKeepFiles":-99999999999999999999999})",
       "member DaysToKeepFiles: integer out of the signed 64-bit range"},
      {R"({"daysToKeepFiles":18446744073709551616})",
       "member daysToKeepFiles: integer out of the signed 64-bit range"},
      {R"({"maxPostsInFlight":99999999999999999999999})",
       "member maxPostsInFlight: integer out of the signed 64-bit range"},
      {R"({"daysToKeepFiles":1e400})",
       "member daysToKeepFiles: expected an integer, not a number with a fraction or exponent"},
      {R"({"endpoint":"http://h/","database":{"ip":"h","port":99999999999999999999999}})",
       "member database: entry \"port\": expected a string, not a number"},
      {R"({"unused":[99999999999999999999999,1e400],"daysToKeepFiles":7})", ""},
  };
  for (const Case& c : kCases) {
    auto cfg = ParseConfigFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.err.ok()) << c.text << ": " << cfg.err.message();
      EXPECT_EQ(cfg.value.DaysToKeepFiles, 7) << c.text;
    } else {
      EXPECT_EQ(cfg.err.message(), c.error) << c.text;
    }
  }
}

TEST(ConfigFileTest, WholeNumberSettingsAreInRange) {
  struct Case {
    std::string_view text;
    int64_t posts;           // maxPostsInFlight loaded; 0: refused
    int64_t seconds;         // responseTimeoutSeconds loaded
    std::string_view error;  // for a refused text
  };
  const Case cases[] = {
      {"{}", 4, 0, ""},
      {R"({"maxPostsInFlight":null,"responseTimeoutSeconds":null})", 4, 0, ""},
      {R"({"MAXPOSTSINFLIGHT":1,"responsetimeoutseconds":1})", 1, 1, ""},
      {R"({"maxPostsInFlight":1000,"responseTimeoutSeconds":86400})", 1000, 86400, ""},
      {R"({"maxPostsInFlight":0})", 0, 0, "member maxPostsInFlight: expected a whole number"},
      {R"({"maxPostsInFlight":-2})", 0, 0, "of posts from 1 to 1000, not -2"},
      {R"({"maxPostsInFlight":1001})", 0, 0, "from 1 to 1000, not 1001"},
      {R"({"maxPostsInFlight":"8"})", 0, 0, "member maxPostsInFlight: expected an integer"},
      {R"({"maxPostsInFlight":2.5})", 0, 0, "member maxPostsInFlight: expected an integer"},
      {R"({"responseTimeoutSeconds":0})", 0, 0,
       "member responseTimeoutSeconds: expected a whole number of seconds from 1 to 86400, not 0"},
      {R"({"responseTimeoutSeconds":86401})", 0, 0, "from 1 to 86400, not 86401"},
      {R"({"responseTimeoutSeconds":"60"})", 0, 0,
       "member responseTimeoutSeconds: expected an integer"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfigFile(c.text);
    if (c.posts == 0) {
      EXPECT_THAT(cfg.err.message(), HasSubstr(c.error)) << c.text;
    } else {
      ASSERT_TRUE(cfg.err.ok()) << c.text << ": " << cfg.err.message();
      EXPECT_EQ(cfg.value.max_posts_in_flight, c.posts) << c.text;
      EXPECT_EQ(cfg.value.response_timeout_seconds, c.seconds) << c.text;
    }
  }
}

TEST(ConfigFileTest, RetryIsOffUnlessSetAndAMisspeltMemberIsRefused) {
  struct Case {
    std::string_view text;
    int64_t attempts;  // 0: refused
    int64_t max_delay;
    std::string_view error;
  };
  const Case cases[] = {
      {"{}", 1, 60, ""},
      {R"({"retry":null})", 1, 60, ""},
      {R"({"retry":{}})", 3, 60, ""},
      {R"({"Retry":{"Attempts":5,"maxdelayseconds":2}})", 5, 2, ""},
      {R"({"retry":{"attempts":1,"maxDelaySeconds":3600}})", 1, 3600, ""},
      {R"({"retry":3})", 0, 0, "member retry: expected an object such as"},
      {R"({"retry":{"attempt":3}})", 0, 0,
       "member retry: member attempt: unknown member; expected attempts or maxDelaySeconds"},
      {R"({"retry":{"attempts":0}})", 0, 0,
       "member retry: member attempts: expected a whole number of tries from 1 to 20, not 0"},
      {R"({"retry":{"maxDelaySeconds":3601}})", 0, 0, "from 1 to 3600, not 3601"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfigFile(c.text);
    if (c.attempts == 0) {
      EXPECT_THAT(cfg.err.message(), HasSubstr(c.error)) << c.text;
    } else {
      ASSERT_TRUE(cfg.err.ok()) << c.text << ": " << cfg.err.message();
      const ExportSettings settings = ExportSettingsOf(cfg.value);
      EXPECT_EQ(settings.retry.attempts, c.attempts) << c.text;
      EXPECT_EQ(settings.retry.max_delay_seconds, c.max_delay) << c.text;
    }
  }
}

TEST(ConfigFileTest, SkipAcceptedRowsIsTrueOrFalse) {
  struct Case {
    std::string_view text;
    bool skip;
    std::string_view error;  // for a refused text
  };
  const Case cases[] = {
      {"{}", false, ""},
      {R"({"skipAcceptedRows":null})", false, ""},
      {R"({"skipAcceptedRows":true})", true, ""},
      {R"({"SKIPACCEPTEDROWS":false})", false, ""},
      {R"({"skipAcceptedRows":"true"})", false,
       "member skipAcceptedRows: expected true or false, not a string"},
      {R"({"skipAcceptedRows":1})", false, "expected true or false, not a number"},
  };
  for (const Case& c : cases) {
    auto cfg = ParseConfigFile(c.text);
    if (!c.error.empty()) {
      EXPECT_THAT(cfg.err.message(), HasSubstr(c.error)) << c.text;
    } else {
      ASSERT_TRUE(cfg.err.ok()) << c.text << ": " << cfg.err.message();
      EXPECT_EQ(ExportSettingsOf(cfg.value).skip_accepted_rows, c.skip) << c.text;
    }
  }
}

TEST(ConfigFileTest, NewConfigFileLoadsFile) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "config.json", R"({"csv":{"delimiter":","}})");
  ConfigFile cfg = NewConfigFile(platform::Env::Default(), dir / "config.json");
  EXPECT_EQ(Lookup(cfg.Csv, "delimiter"), ",");
  EXPECT_EQ(cfg.RequestHeaders, kDefaultHeaders);
}

// The file is read through the env it is given, never another.
TEST(ConfigFileTest, NewConfigFileReadsThroughItsEnv) {
  testutil::MemoryFileEnv env(R"({"endpoint":"http://served/"})");
  ConfigFile cfg = NewConfigFile(&env, "nowhere/config.json");
  EXPECT_EQ(cfg.Endpoint, "http://served/");
  EXPECT_EQ(env.opened,
            std::vector<std::string>{std::filesystem::path("nowhere/config.json").string()});
}

TEST(ConfigFileDeathTest, NewConfigFileExitsOnFailure) {
  testutil::TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  EXPECT_EXIT(NewConfigFile(platform::Env::Default(), missing), testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} open " + missing + ": No such file or directory\n$");
  testutil::WriteFileOrDie(dir / "bad.json", R"({"daysToKeepFiles":"7"})");
  EXPECT_EXIT(NewConfigFile(platform::Env::Default(), dir / "bad.json"), testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} parse .*bad\\.json: member daysToKeepFiles: expected an "
              "integer, not a string\n$");
}

}  // namespace
}  // namespace configparser
