#include "defaultextract/mssql/extractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "defaultextract/mssql/incremental.h"
#include "platform/env.h"
#include "testutil/failing_file.h"
#include "testutil/fake_clock_env.h"
#include "testutil/memory_file_env.h"
#include "testutil/string_console.h"
#include "testutil/temp_dir.h"

namespace defaultextract::mssql {
namespace {

// The typed settings of a "database" object holding these entries.
configparser::DatabaseSettings Database(const configparser::StringMap& entries) {
  configparser::ConfigFile config;
  config.Database = entries;
  return configparser::DatabaseSettingsOf(config);
}

namespace fs = std::filesystem;
using base::Error;

constexpr char kStamp[] = "20240309120000";
constexpr char kExtractName[] = "auto_file.20240309120000.csv";
constexpr char kPartialName[] = "auto_file.20240309120000.csv.partial";

// What the fake server answers, and what the run did with it.
struct Script {
  Error open_err, query_err, columns_err;
  std::vector<std::string> columns = {"id", "note"};
  std::vector<sqlserver::ParameterType> parameter_types = {sqlserver::ParameterType::kBigint,
                                                           sqlserver::ParameterType::kNvarchar};
  std::vector<std::vector<std::optional<std::string>>> rows;
  Error rows_err;  // Next gives it after the rows
  // Next waits this many silent seconds before each row, calling the
  // caller's function for each, then silent() (when set).
  std::vector<int> silent_seconds;
  std::function<void()> silent;
  std::vector<std::string> events;
  sqlserver::ConnectParams params;
  // Where the caller keeps the password it connects with, as Open saw it.
  const char* caller_password = nullptr;
  size_t caller_password_capacity = 0;
};

class FakeRows : public sqlserver::Rows {
 public:
  explicit FakeRows(Script* s) : s_(s) {}
  base::Result<std::vector<std::string>> Columns() override {
    return {s_->columns, s_->columns_err};
  }
  std::vector<sqlserver::ParameterType> ColumnParameterTypes() override {
    return s_->parameter_types;
  }
  base::Result<bool> Next(sqlserver::RowBuffer* row) override {
    if (next_ < s_->silent_seconds.size()) {
      for (int i = 0; i < s_->silent_seconds[next_]; ++i) {
        if (on_wait_) on_wait_();
        if (s_->silent) s_->silent();
      }
    }
    if (next_ == s_->rows.size()) return {false, s_->rows_err};
    const auto& values = s_->rows[next_++];
    for (size_t i = 0; i < values.size(); ++i) {
      row->is_null[i] = !values[i].has_value();
      row->values[i] = values[i].value_or("");
    }
    return {true, Error()};
  }
  void WhileWaiting(std::function<void()> on_wait) override { on_wait_ = std::move(on_wait); }
  void Close() override {
    if (!closed_) s_->events.push_back("close rows");
    closed_ = true;
    on_wait_ = nullptr;
  }
  ~FakeRows() override { Close(); }

 private:
  Script* s_;
  std::function<void()> on_wait_;
  size_t next_ = 0;
  bool closed_ = false;
};

class FakeDatabase : public sqlserver::Database {
 public:
  explicit FakeDatabase(Script* s) : s_(s) {}
  base::Result<std::unique_ptr<sqlserver::Rows>> Query(const std::string& text) override {
    s_->events.push_back("query " + text);
    if (!s_->query_err.ok()) return {nullptr, s_->query_err};
    return {std::make_unique<FakeRows>(s_), Error()};
  }
  base::Result<std::unique_ptr<sqlserver::Rows>> QueryWith(
      const std::string& text, const sqlserver::Parameter& parameter) override {
    s_->events.push_back("query " + text + " with " + parameter.name + " " +
                         std::string(ParameterTypeName(parameter.type)) + " " + parameter.value);
    if (!s_->query_err.ok()) return {nullptr, s_->query_err};
    return {std::make_unique<FakeRows>(s_), Error()};
  }
  base::Result<std::vector<sqlserver::ColumnDescription>> Describe(
      const std::string& text, const sqlserver::Parameter* parameter) override {
    std::string event = "describe " + text;
    if (parameter != nullptr) {
      event += " with " + parameter->name + " " + std::string(ParameterTypeName(parameter->type)) +
               " " + parameter->value;
    }
    s_->events.push_back(event);
    if (!s_->query_err.ok()) return {{}, s_->query_err};
    std::vector<sqlserver::ColumnDescription> described;
    for (const std::string& name : s_->columns) described.push_back({name, "int", true});
    return {described, Error()};
  }
  void Close() override {
    if (!closed_) s_->events.push_back("close db");
    closed_ = true;
  }
  ~FakeDatabase() override { Close(); }

 private:
  Script* s_;
  bool closed_ = false;
};

class FakeDriver : public sqlserver::Driver {
 public:
  explicit FakeDriver(Script* s) : s_(s) {}
  base::Result<std::unique_ptr<sqlserver::Database>> Open(
      const sqlserver::ConnectParams& params) override {
    s_->params = params;
    s_->caller_password = params.password.data();
    s_->caller_password_capacity = params.password.capacity();
    if (!s_->open_err.ok()) return {nullptr, s_->open_err};
    return {std::make_unique<FakeDatabase>(s_), Error()};
  }

 private:
  Script* s_;
};

// The run's clock, an extract whose writes fail like a full disk after the
// header when asked to, and the console's no-echo read.
class TestEnv : public testutil::FakeClockEnv {
 public:
  TestEnv() : FakeClockEnv({2024, 3, 9, 12, 0, 0}) {}
  bool fail_writes = false;
  base::Result<std::string> password = {"", Error("not a console", base::ErrorKind::kIO)};
  // Called once a file has been created, as if another process acted then.
  std::function<void(const fs::path&)> after_create;

  base::Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(
      const fs::path& path) override {
    auto created = FakeClockEnv::CreateTruncate(path);
    if (after_create) after_create(path);
    if (!fail_writes || !created.err.ok()) return created;
    return {std::make_unique<testutil::FailingWriteFile>(std::move(created.value), 1, "auto_file"),
            Error()};
  }
  base::Result<std::string> ReadPasswordNoEcho() override { return password; }
};

// A run record on a temporary workspace with outgoing and logs.
class ExtractorTest : public testing::Test {
 protected:
  ExtractorTest() : driver_(&script_) {
    fs::create_directory(tmp_ / "outgoing");
    fs::create_directory(tmp_ / "logs");
    extractor_.DefaultExtract = std::make_unique<defaultextract::DefaultExtract>();
    extractor_.DefaultExtract->env = &env_;
    extractor_.DefaultExtract->workspace.root = tmp_.path();
    extractor_.DbName = "sales";
    extractor_.DbIp = "db1,1433";
    extractor_.DbInstance = "INST";
    extractor_.DbUsername = "harvester";
    extractor_.DbPassword = "S3cret!pw";
    extractor_.Query = "SELECT visits";
    extractor_.driver = &driver_;
  }

  fs::path Outgoing(const char* name) const { return tmp_ / "outgoing" / name; }
  std::string ReadErrors() const {
    return testutil::ReadFileOrDie(tmp_ / "logs" / kStamp / "read_errors.csv");
  }

  testutil::TempDir tmp_;
  TestEnv env_;
  Script script_;
  FakeDriver driver_;
  mssqlExtractor extractor_;
};

TEST_F(ExtractorTest, WritesEveryRowThenRenamesTheExtract) {
  script_.rows = {
      {"1", "plain"}, {"2", std::nullopt}, {"3", ""}, {"4", "a,\"b\"\nc"}, {"5", "NULL"}};
  base::Result<bool> run = extractor_.ExtractFiles();
  ASSERT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_TRUE(run.value);
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)),
            "id,note\n1,plain\n2,NULL\n3,\n4,\"a,\"\"b\"\"\nc\"\n5,NULL\n");
  EXPECT_EQ(testutil::Names(tmp_ / "outgoing"), std::set<std::string>{kExtractName});
  EXPECT_TRUE(fs::is_empty(tmp_ / "logs"));
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"query SELECT visits", "close rows", "close db"}));
  EXPECT_EQ(script_.params.address, "db1,1433");
  EXPECT_EQ(script_.params.instance, "INST");
  EXPECT_EQ(script_.params.user, "harvester");
  EXPECT_EQ(script_.params.password, "S3cret!pw");
  EXPECT_EQ(script_.params.options.login_timeout_seconds, sqlserver::kDefaultLoginTimeoutSeconds);
  EXPECT_EQ(script_.params.options.query_timeout_seconds, sqlserver::kDefaultQueryTimeoutSeconds);
}

TEST_F(ExtractorTest, EmptyResultGivesTheHeaderAlone) {
  base::Result<bool> run = extractor_.ExtractFiles();
  EXPECT_TRUE(run.err.ok() && run.value) << run.err.message();
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)), "id,note\n");
}

TEST_F(ExtractorTest, ConnectionSettingsReachTheDriver) {
  struct Case {
    configparser::StringMap settings;
    int want_login, want_query;
    sqlserver::Encryption want_encryption;
    sqlserver::CertificateCheck want_check;
  };
  const Case kCases[] = {
      {{}, 15, 600, sqlserver::Encryption::kRequire, sqlserver::CertificateCheck::kVerify},
      {{{"loginTimeout", "3"},
        {"queryTimeout", "40"},
        {"encryption", "require"},
        {"trustServerCertificate", "no"},
        {"caFile", "site-ca.pem"}},
       3,
       40,
       sqlserver::Encryption::kRequire,
       sqlserver::CertificateCheck::kVerify},
      {{{"encryption", "Request"}, {"trustServerCertificate", "YES"}, {"caFile", "site-ca.pem"}},
       15,
       600,
       sqlserver::Encryption::kRequest,
       sqlserver::CertificateCheck::kTrustServer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(configparser::Lookup(c.settings, "encryption"));
    extractor_.connect_options = ParseConnectOptions(Database(c.settings));
    base::Result<bool> run = extractor_.ExtractFiles();
    EXPECT_TRUE(run.err.ok() && run.value) << run.err.message();
    EXPECT_EQ(script_.params.options.login_timeout_seconds, c.want_login);
    EXPECT_EQ(script_.params.options.query_timeout_seconds, c.want_query);
    EXPECT_EQ(script_.params.options.encryption, c.want_encryption);
    EXPECT_EQ(script_.params.options.certificate_check, c.want_check);
    EXPECT_EQ(script_.params.options.ca_file, configparser::Lookup(c.settings, "caFile"));
  }
}

TEST_F(ExtractorTest, FailedStepsBecomeOneLogRow) {
  struct Case {
    const char* name;
    void (*setup)(Script*, mssqlExtractor*, TestEnv*, const fs::path& root);
    std::string row;
    bool leaves_partial;
  };
  const std::string partial = (tmp_ / "outgoing" / kPartialName).string();
  const Case kCases[] = {
      {"open",
       [](Script* s, mssqlExtractor*, TestEnv*, const fs::path&) {
         s->open_err = Error("bad address", base::ErrorKind::kIO);
       },
       "Database connection error,bad address\n", false},
      {"time-out setting",
       [](Script*, mssqlExtractor* x, TestEnv*, const fs::path&) {
         x->connect_options = ParseConnectOptions(Database({{"queryTimeout", "soon"}}));
       },
       "Database connection error,\"the database setting \"\"queryTimeout\"\" is \"\"soon\"\": "
       "expected a whole number of seconds from 1 to 86400\"\n",
       false},
      {"encryption setting",
       [](Script*, mssqlExtractor* x, TestEnv*, const fs::path&) {
         x->connect_options = ParseConnectOptions(Database({{"encryption", "off"}}));
       },
       "Database connection error,\"the database setting \"\"encryption\"\" is \"\"off\"\": "
       "expected \"\"require\"\" (the default: TLS or no connection) or \"\"request\"\" (TLS "
       "when the server offers it, for a test server without TLS)\"\n",
       false},
      {"trustServerCertificate setting",
       [](Script*, mssqlExtractor* x, TestEnv*, const fs::path&) {
         x->connect_options = ParseConnectOptions(Database({{"trustServerCertificate", "true"}}));
       },
       "Database connection error,\"the database setting \"\"trustServerCertificate\"\" is "
       "\"\"true\"\": expected \"\"no\"\" (the default: the server's certificate is verified) "
       "or \"\"yes\"\" (any certificate is accepted)\"\n",
       false},
      {"the first of two bad settings",
       [](Script*, mssqlExtractor* x, TestEnv*, const fs::path&) {
         x->connect_options =
             ParseConnectOptions(Database({{"loginTimeout", "0"}, {"encryption", "off"}}));
       },
       "Database connection error,\"the database setting \"\"loginTimeout\"\" is \"\"0\"\": "
       "expected a whole number of seconds from 1 to 86400\"\n",
       false},
      {"query",
       [](Script* s, mssqlExtractor*, TestEnv*, const fs::path&) {
         s->query_err = Error("Login failed for user 'harvester'.", base::ErrorKind::kIO);
       },
       "Query error,Login failed for user 'harvester'.\n", false},
      {"no outgoing",
       [](Script*, mssqlExtractor*, TestEnv*, const fs::path& root) {
         fs::remove(root / "outgoing");
       },
       "File create error,open " + partial + ": No such file or directory\n", false},
      {"full disk",
       [](Script* s, mssqlExtractor*, TestEnv* env, const fs::path&) {
         s->rows = {{"1", "a"}};
         env->fail_writes = true;
       },
       "File write error,write auto_file: No space left on device\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "logs");
    fs::remove_all(tmp_ / "outgoing");
    fs::create_directory(tmp_ / "logs");
    fs::create_directory(tmp_ / "outgoing");
    Script script;
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    extractor_.connect_options = {};
    env_.fail_writes = false;
    c.setup(&script, &extractor_, &env_, tmp_.path());
    base::Result<bool> run = extractor_.ExtractFiles();
    EXPECT_TRUE(run.err.ok()) << run.err.message();
    EXPECT_FALSE(run.value);
    EXPECT_EQ(ReadErrors(), "Description,Data\n" + c.row);
    EXPECT_FALSE(fs::exists(Outgoing(kExtractName)));
    EXPECT_EQ(fs::exists(Outgoing(kPartialName)), c.leaves_partial);
    // The handle, once opened, is closed however the run ends.
    if (!script.events.empty()) {
      EXPECT_EQ(script.events.back(), "close db");
    }
  }
}

// The rows end in an error, whether the server's or a value that cannot be
// read: the run returns it, naming the .partial file that keeps every row
// before it, and writes no log.
TEST_F(ExtractorTest, AnErrorOfTheRowsKeepsThePartialExtract) {
  struct Case {
    const char* error;
    std::vector<std::vector<std::optional<std::string>>> rows;
    const char* extract;
  };
  const Case kCases[] = {
      {"Divide by zero error encountered.", {{"1", "a"}, {"2", "b"}}, "id,note\n1,a\n2,b\n"},
      {"Divide by zero error encountered.", {}, "id,note\n"},
      {"column 2 (note): unexpected value of 3 bytes", {{"1", "a"}}, "id,note\n1,a\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extract);
    Script script;
    script.rows = c.rows;
    script.rows_err = Error(c.error, base::ErrorKind::kIO);
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    base::Result<bool> run = extractor_.ExtractFiles();
    EXPECT_FALSE(run.value);
    EXPECT_EQ(run.err.message(), std::string(c.error) + "; " + Outgoing(kPartialName).string() +
                                     " holds the rows read before the error and is not a "
                                     "complete extract");
    EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kPartialName)), c.extract);
    EXPECT_FALSE(fs::exists(Outgoing(kExtractName)));
    EXPECT_TRUE(fs::is_empty(tmp_ / "logs"));
    EXPECT_EQ(script.events.back(), "close db");
    fs::remove(Outgoing(kPartialName));
  }
}

// The server sends two rows, then nothing for a while: what the run has
// formed is in the file while it waits, not only once the next row comes.
TEST_F(ExtractorTest, WhileTheServerIsSilentTheRowsSoFarAreInTheFile) {
  script_.rows = {{"1", "a"}, {"2", "b"}, {"3", "c"}};
  script_.silent_seconds = {0, 0, 3};
  std::vector<std::string> seen;
  script_.silent = [&] { seen.push_back(testutil::ReadFileOrDie(Outgoing(kPartialName))); };
  base::Result<bool> run = extractor_.ExtractFiles();
  ASSERT_TRUE(run.err.ok() && run.value) << run.err.message();
  EXPECT_EQ(seen, std::vector<std::string>(3, "id,note\n1,a\n2,b\n"));
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)), "id,note\n1,a\n2,b\n3,c\n");
}

// Runs that start in one second, as the fake clock's runs all do: each
// takes the next second free of extracts and of log directories, and a run
// that writes no log leaves none.
TEST_F(ExtractorTest, RunsInOneSecondEachKeepTheirOwnExtract) {
  struct Case {
    std::vector<std::vector<std::optional<std::string>>> rows;
    Error rows_err;
    const char* file;  // the run's extract
  };
  const Case kCases[] = {
      {{{"1", "a"}}, Error(), "auto_file.20240309120000.csv"},
      {{{"2", "b"}}, Error(), "auto_file.20240309120001.csv"},
      {{{"3", "c"}},
       Error("Divide by zero", base::ErrorKind::kIO),
       "auto_file.20240309120002.csv.partial"},
      {{{"4", "d"}}, Error(), "auto_file.20240309120003.csv"},
  };
  std::set<std::string> files;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    Script script;
    script.rows = c.rows;
    script.rows_err = c.rows_err;
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    base::Result<bool> run = extractor_.ExtractFiles();
    EXPECT_EQ(run.value, c.rows_err.ok()) << run.err.message();
    EXPECT_TRUE(fs::is_empty(tmp_ / "logs"));
    files.insert(c.file);
    EXPECT_EQ(testutil::Names(tmp_ / "outgoing"), files);
  }
  for (const Case& c : kCases) {
    if (!fs::exists(Outgoing(c.file))) continue;  // the names above differ
    EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(c.file)),
              "id,note\n" + *c.rows[0][0] + "," + *c.rows[0][1] + "\n");
  }
}

// Without logs no second can be claimed; the run still passes over the
// seconds that extracts are named after, and needs no logs to succeed.
TEST_F(ExtractorTest, WithoutLogsARunTakesTheFirstSecondNoExtractIsNamedAfter) {
  fs::remove(tmp_ / "logs");
  testutil::WriteFileOrDie(Outgoing(kExtractName), "earlier\n");
  testutil::WriteFileOrDie(Outgoing("auto_file.20240309120001.csv.partial"), "cut short\n");
  script_.rows = {{"1", "a"}};
  base::Result<bool> run = extractor_.ExtractFiles();
  ASSERT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_TRUE(run.value);
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)), "earlier\n");
  ASSERT_TRUE(fs::exists(Outgoing("auto_file.20240309120002.csv")));
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing("auto_file.20240309120002.csv")), "id,note\n1,a\n");
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
}

TEST_F(ExtractorTest, AFailedStepBesideAnotherRunOfTheSecondLogsItsOwnRow) {
  // A courier run of this second holds its log directory.
  fs::create_directory(tmp_ / "logs" / kStamp);
  testutil::WriteFileOrDie(tmp_ / "logs" / kStamp / "successes.csv", "courier's\n");
  script_.query_err = Error("Login failed for user 'harvester'.", base::ErrorKind::kIO);
  base::Result<bool> run = extractor_.ExtractFiles();
  ASSERT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_FALSE(run.value);
  EXPECT_EQ(testutil::ReadFileOrDie(tmp_ / "logs" / "20240309120001" / "read_errors.csv"),
            "Description,Data\nQuery error,Login failed for user 'harvester'.\n");
  EXPECT_EQ(testutil::Names(tmp_ / "logs" / kStamp), std::set<std::string>{"successes.csv"});
}

// Should a file take the extract's name while the run writes it (a program
// that does not claim its second), the extract keeps its .partial name.
TEST_F(ExtractorTest, TheExtractIsNeverRenamedOverAFile) {
  script_.rows = {{"1", "a"}};
  env_.after_create = [&](const fs::path&) {
    testutil::WriteFileOrDie(Outgoing(kExtractName), "another extract\n");
  };
  base::Result<bool> run = extractor_.ExtractFiles();
  ASSERT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_FALSE(run.value);
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)), "another extract\n");
  ASSERT_TRUE(fs::exists(Outgoing(kPartialName)));
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kPartialName)), "id,note\n1,a\n");
  EXPECT_EQ(ReadErrors(), "Description,Data\nFile create error,rename " +
                              Outgoing(kPartialName).string() + " " +
                              Outgoing(kExtractName).string() + ": File exists\n");
}

// Incremental extraction: the query runs with @since, and after a complete
// extract the followed column's largest value is saved for the next run.
class IncrementalExtractorTest : public ExtractorTest {
 protected:
  IncrementalExtractorTest() {
    fs::create_directory(tmp_ / "lookup");
    extractor_.Query = "SELECT id, note FROM t WHERE id > @since";
    extractor_.incremental_column = "id";
    extractor_.incremental_start = "0";
  }
  fs::path State() const { return tmp_ / "lookup" / "incremental.txt"; }
  void Save(const char* value) {
    testutil::WriteFileOrDie(State(),
                             SinceStateText({"id", sqlserver::ParameterType::kBigint, value}));
  }
  // The run on a fresh script with these rows, returning its result.
  base::Result<bool> Run(std::vector<std::vector<std::optional<std::string>>> rows,
                         Script* script) {
    script->rows = std::move(rows);
    run_driver_ = std::make_unique<FakeDriver>(script);
    extractor_.driver = run_driver_.get();
    extractor_.incremental_outcome.reset();
    return extractor_.ExtractFiles();
  }
  std::unique_ptr<FakeDriver> run_driver_;
};

TEST_F(IncrementalExtractorTest, IncrementalRunsStartFromTheStartThenTheSavedValue) {
  Script first;
  base::Result<bool> run = Run({{"3", "a"}, {"10", "b"}, {"9", std::nullopt}}, &first);
  ASSERT_TRUE(run.err.ok() && run.value) << run.err.message() << ReadErrors();
  // The start goes as text, for the server to read as the column's type.
  EXPECT_EQ(first.events.front(),
            "query SELECT id, note FROM t WHERE id > @since with @since "
            "nvarchar 0");
  // 10 is the largest as a number, not as text.
  EXPECT_EQ(testutil::ReadFileOrDie(State()),
            "harvester incremental state 1\ncolumn id\ntype bigint\nvalue 10\n");
  ASSERT_TRUE(extractor_.incremental_outcome.has_value());
  EXPECT_EQ(IncrementalOutcomeLine(*extractor_.incremental_outcome),
            "Incremental: rows with id above 0; the next run starts above 10");

  fs::remove(Outgoing(kExtractName));
  Script second;
  run = Run({{"12", "c"}, {std::nullopt, "d"}}, &second);
  ASSERT_TRUE(run.err.ok() && run.value) << run.err.message();
  EXPECT_EQ(second.events.front(),
            "query SELECT id, note FROM t WHERE id > @since with @since bigint 10");
  EXPECT_EQ(ParseSinceState(testutil::ReadFileOrDie(State())).value.value, "12");

  // No row: the value stays, and the outcome says so.
  fs::remove(Outgoing(kExtractName));
  Script third;
  run = Run({}, &third);
  ASSERT_TRUE(run.err.ok() && run.value) << run.err.message();
  EXPECT_EQ(ParseSinceState(testutil::ReadFileOrDie(State())).value.value, "12");
  EXPECT_EQ(IncrementalOutcomeLine(*extractor_.incremental_outcome),
            "Incremental: rows with id above 12; none above it came, so the next run starts "
            "from it again");
}

// A run that does not complete its extract (the rows cut short, a failed
// write, a rename that cannot be done) leaves the saved value, so the next
// run fetches those rows again.
TEST_F(IncrementalExtractorTest, IncrementalRunCutShortLeavesTheSavedValue) {
  struct Case {
    const char* name;
    std::function<void(Script*)> setup;
  };
  const Case kCases[] = {
      {"cut short by the server",
       [](Script* s) {
         s->rows_err = Error("Divide by zero error encountered.", base::ErrorKind::kIO);
       }},
      {"failed write", [this](Script*) { env_.fail_writes = true; }},
      {"extract name taken",
       [this](Script*) {
         env_.after_create = [](const fs::path& partial) {
           testutil::WriteFileOrDie(fs::path(partial).replace_extension(), "another\n");
         };
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* dir : {"outgoing", "logs"}) {
      fs::remove_all(tmp_ / dir);
      fs::create_directory(tmp_ / dir);
    }
    Save("41");
    Script script;
    c.setup(&script);
    base::Result<bool> run = Run({{"42", "a"}, {"50", "b"}}, &script);
    env_.fail_writes = false;
    env_.after_create = nullptr;
    EXPECT_FALSE(run.value);
    EXPECT_EQ(ParseSinceState(testutil::ReadFileOrDie(State())).value.value, "41");
    EXPECT_FALSE(extractor_.incremental_outcome.has_value());
  }
}

// Settings that cannot work fail the query step with a row that says why;
// nothing is saved, and no extract is begun.
TEST_F(IncrementalExtractorTest, IncrementalSettingsThatCannotWorkFailTheQueryStep) {
  struct Case {
    const char* name;
    std::function<void(mssqlExtractor*, Script*)> setup;
    std::string row;  // the Data of the "Query error" row, as the CSV holds it
    bool queried;     // whether the query reached the server
  };
  const std::string state = (tmp_ / "lookup" / "incremental.txt").string();
  const Case kCases[] = {
      {"no @since in the query",
       [](mssqlExtractor* x, Script*) { x->Query = "SELECT id, note FROM t WHERE id > @sinceX"; },
       "\"the database setting \"\"query\"\" does not name @since, which the setting "
       "\"\"incrementalColumn\"\" passes to it: compare the column with it, as in WHERE id > "
       "@since\"",
       false},
      {"a start without a column",
       [](mssqlExtractor* x, Script*) {
         x->incremental_column.clear();
         x->incremental_start = "5";
       },
       "\"the database setting \"\"incrementalStart\"\" is set, but \"\"incrementalColumn\"\", "
       "the column whose values it starts from, is not\"",
       false},
      {"nothing to start from", [](mssqlExtractor* x, Script*) { x->incremental_start.clear(); },
       "\"no value of the column \"\"id\"\" is saved yet (" + state +
           "), and the setting \"\"incrementalStart\"\" that the first run starts from is "
           "empty\"",
       false},
      {"another column saved",
       [this](mssqlExtractor*, Script*) {
         testutil::WriteFileOrDie(
             State(), SinceStateText({"visit_id", sqlserver::ParameterType::kBigint, "7"}));
       },
       "\"" + state +
           " holds the value of the column \"\"visit_id\"\", not of \"\"id\"\" that "
           "the setting \"\"incrementalColumn\"\" names: set it back, or delete the file to start "
           "again from the setting \"\"incrementalStart\"\"\"",
       false},
      {"damaged file",
       [this](mssqlExtractor*, Script*) { testutil::WriteFileOrDie(State(), "garbage\n"); },
       "\"" + state +
           " is damaged (not a saved incremental value: the first line is not "
           "\"\"harvester incremental state 1\"\"): restore it from a backup, or delete it to "
           "start again from the setting \"\"incrementalStart\"\"\"",
       false},
      {"column not in the result",
       [](mssqlExtractor* x, Script*) { x->incremental_column = "visit_id"; },
       "\"the column \"\"visit_id\"\" that the database setting \"\"incrementalColumn\"\" "
       "names is not in the query's result, whose columns are id, note\"",
       true},
      {"column of a type that cannot be followed",
       [](mssqlExtractor*, Script* s) { s->parameter_types[0] = sqlserver::ParameterType::kNone; },
       "\"the column \"\"id\"\" cannot be followed: its values are neither integers, nor "
       "dates and times, nor text of a comparable type (char, varchar, nchar, nvarchar)\"",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "logs");
    fs::create_directory(tmp_ / "logs");
    fs::remove(State());
    extractor_.Query = "SELECT id, note FROM t WHERE id > @since";
    extractor_.incremental_column = "id";
    extractor_.incremental_start = "0";
    Script script;
    c.setup(&extractor_, &script);
    const std::string before =
        fs::exists(State()) ? testutil::ReadFileOrDie(State()) : std::string("(none)");
    base::Result<bool> run = Run({{"1", "a"}}, &script);
    EXPECT_TRUE(run.err.ok()) << run.err.message();
    EXPECT_FALSE(run.value);
    EXPECT_EQ(ReadErrors(), "Description,Data\nQuery error," + c.row + "\n");
    EXPECT_EQ(fs::exists(State()) ? testutil::ReadFileOrDie(State()) : std::string("(none)"),
              before);
    EXPECT_TRUE(fs::is_empty(tmp_ / "outgoing"));
    EXPECT_EQ(!script.events.empty() && script.events.front().starts_with("query"), c.queried);
  }
}

// The saved value cannot be written (no lookup folder): the extract is
// complete and keeps its name, and the run says that something went wrong.
TEST_F(IncrementalExtractorTest, IncrementalValueThatCannotBeSavedFailsTheRun) {
  Script script;
  fs::remove_all(tmp_ / "lookup");
  base::Result<bool> run = Run({{"1", "a"}}, &script);
  EXPECT_TRUE(run.err.ok()) << run.err.message();
  EXPECT_FALSE(run.value);
  EXPECT_EQ(testutil::ReadFileOrDie(Outgoing(kExtractName)), "id,note\n1,a\n");
  EXPECT_TRUE(ReadErrors().starts_with("Description,Data\nIncremental save error,"))
      << ReadErrors();
}

// Once the login is done, or cannot be, neither the record nor the
// parameters the run connected with hold the password: their storage is
// zeroed when the rows come or the failed step's log is written. (The
// driver's copy is the fake's own.)
TEST_F(ExtractorTest, ThePasswordIsOverwrittenOnceTheLoginIsDoneOrFailed) {
  struct Case {
    const char* name;
    void (*setup)(Script*, mssqlExtractor*);
    bool opens;
  };
  const Case kCases[] = {
      {"extract",
       [](Script* s, mssqlExtractor*) {
         s->rows = {{"1", "a"}};
       },
       true},
      {"open fails",
       [](Script* s, mssqlExtractor*) { s->open_err = Error("bad address", base::ErrorKind::kIO); },
       true},
      {"login fails",
       [](Script* s, mssqlExtractor*) {
         s->query_err = Error("Login failed for user 'harvester'.", base::ErrorKind::kIO);
       },
       true},
      {"settings refused",
       [](Script*, mssqlExtractor* x) {
         x->connect_options = ParseConnectOptions(Database({{"queryTimeout", "soon"}}));
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "logs");
    fs::create_directory(tmp_ / "logs");
    Script script;
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    extractor_.connect_options = {};
    extractor_.DbPassword = "S3cret!pw";
    c.setup(&script, &extractor_);
    // Short: kept in the record itself, where moving it out would leave its
    // bytes.
    const char* own = extractor_.DbPassword.data();
    const size_t own_capacity = extractor_.DbPassword.capacity();
    std::vector<std::string> seen;
    auto look = [&] {
      if (script.caller_password == nullptr) return;
      seen.emplace_back(script.caller_password, script.caller_password_capacity);
    };
    script.silent_seconds = {1};
    script.silent = look;
    env_.after_create = [&](const fs::path& path) {
      if (path.filename() == "read_errors.csv") look();
    };
    base::Result<bool> run = extractor_.ExtractFiles();
    env_.after_create = nullptr;
    EXPECT_TRUE(run.err.ok()) << run.err.message();
    EXPECT_TRUE(extractor_.DbPassword.empty());
    EXPECT_EQ(std::string(own, own_capacity), std::string(own_capacity, '\0'));
    if (c.opens) {
      EXPECT_EQ(script.params.password, "S3cret!pw");
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], std::string(script.caller_password_capacity, '\0'));
    }
  }
}

TEST_F(ExtractorTest, UnreadableColumnNamesAreAnErrorBeforeAnyFile) {
  script_.columns_err = Error("the column names could not be read", base::ErrorKind::kIO);
  base::Result<bool> run = extractor_.ExtractFiles();
  EXPECT_EQ(run.err.message(), "the column names could not be read");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outgoing"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "logs"));
}

TEST_F(ExtractorTest, ALogThatCannotBeWrittenIsTheRunsError) {
  fs::remove(tmp_ / "logs");
  script_.query_err = Error("Login failed for user 'harvester'.", base::ErrorKind::kIO);
  base::Result<bool> run = extractor_.ExtractFiles();
  EXPECT_FALSE(run.value);
  EXPECT_TRUE(run.err.message().starts_with("mkdir ")) << run.err.message();
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
}

// A check asks for the columns the way a run sends its query, and reports
// the step that failed as a run's log row would name it, writing nothing.
TEST_F(IncrementalExtractorTest, DescribingTheColumnsSendsTheQueryAsARunDoesAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(mssqlExtractor*, Script*)> setup;
    std::vector<std::string> events;
    const char* failed_step;  // null when the columns came
    std::string message;
  };
  const Case kCases[] = {
      {"incremental, nothing saved",
       [](mssqlExtractor*, Script*) {},
       {"describe SELECT id, note FROM t WHERE id > @since with @since nvarchar 0", "close db"},
       nullptr,
       ""},
      {"incremental, a saved value",
       [this](mssqlExtractor*, Script*) { Save("41"); },
       {"describe SELECT id, note FROM t WHERE id > @since with @since bigint 41", "close db"},
       nullptr,
       ""},
      {"not incremental",
       [](mssqlExtractor* x, Script*) {
         x->incremental_column.clear();
         x->incremental_start.clear();
         x->Query = "SELECT visits";
       },
       {"describe SELECT visits", "close db"},
       nullptr,
       ""},
      {"a start without a column",
       [](mssqlExtractor* x, Script*) { x->incremental_column.clear(); },
       {"close db"},
       kQueryErrorLabel,
       "the database setting \"incrementalStart\" is set, but \"incrementalColumn\", the column "
       "whose values it starts from, is not"},
      {"a refused login",
       [](mssqlExtractor*, Script* s) {
         s->query_err = Error("Login failed for user 'harvester'.", base::ErrorKind::kIO);
       },
       {"describe SELECT id, note FROM t WHERE id > @since with @since nvarchar 0", "close db"},
       kQueryErrorLabel,
       "Login failed for user 'harvester'."},
      {"an address that is none",
       [](mssqlExtractor*, Script* s) {
         s->open_err = Error("no such address", base::ErrorKind::kInvalidArgument);
       },
       {},
       kConnectionErrorLabel,
       "no such address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(State());
    extractor_.Query = "SELECT id, note FROM t WHERE id > @since";
    extractor_.incremental_column = "id";
    extractor_.incremental_start = "0";
    extractor_.DbPassword = "S3cret!pw";
    Script script;
    c.setup(&extractor_, &script);
    const bool saved = fs::exists(State());
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    DescribedColumns described = extractor_.DescribeColumns();
    EXPECT_EQ(script.events, c.events);
    if (c.failed_step == nullptr) {
      ASSERT_TRUE(described.err.ok()) << described.err.message();
      ASSERT_EQ(described.columns.size(), 2u);
      EXPECT_EQ(described.columns[0].name, "id");
    } else {
      ASSERT_NE(described.failed_step, nullptr);
      EXPECT_STREQ(described.failed_step, c.failed_step);
      EXPECT_EQ(described.err.message(), c.message);
    }
    EXPECT_TRUE(extractor_.DbPassword.empty());
    EXPECT_TRUE(fs::is_empty(tmp_ / "outgoing"));
    EXPECT_TRUE(fs::is_empty(tmp_ / "logs"));
    EXPECT_EQ(fs::exists(State()), saved);
  }
}

// NewExtractor on a workspace with lookup, a configuration file in it and
// the operator's lines in a file.
class NewExtractorTest : public testing::Test {
 protected:
  NewExtractorTest() : driver_(&script_) { fs::create_directory(tmp_ / "lookup"); }

  NewExtractorResult Make(const std::string& database, const std::string& typed,
                          const std::optional<fs::path>& password_file = std::nullopt,
                          Purpose purpose = Purpose::kRun) {
    testutil::WriteFileOrDie(tmp_ / "config.json", R"({"database":{)" + database + "}}");
    testutil::WriteFileOrDie(tmp_ / "typed", typed);
    auto in = env_.OpenSequential(tmp_ / "typed");
    EXPECT_TRUE(in.err.ok()) << in.err.message();
    input_file_ = std::move(in.value);
    cmdline::LineReader input(input_file_.get());
    workspace::Workspace ws{tmp_.path()};
    NewExtractorResult made = NewExtractor((tmp_ / "config.json").string(), &env_, ws, &console_,
                                           &input, &driver_, password_file, purpose);
    typed_left_ = input.ReadLine(&line_left_) == cmdline::LineStatus::kLine;
    return made;
  }

  testutil::TempDir tmp_;
  TestEnv env_;
  Script script_;
  FakeDriver driver_;
  testutil::StringConsole console_;
  std::unique_ptr<platform::SequentialFile> input_file_;
  // The first line that NewExtractor left unread, if any.
  bool typed_left_ = false;
  std::string line_left_;
};

TEST_F(NewExtractorTest, TheDialogueFillsTheRecord) {
  struct Case {
    const char* name;
    std::string database;
    std::string typed;
    std::optional<std::string> password;  // typed unseen; none when the read fails
    std::string printed;
    const char* user;
    const char* want_password;
  };
  const std::string prompt = kPasswordPrompt;
  const Case kCases[] = {
      {"user name configured", R"("username":"sa")", "", "pw", prompt + "\n", "sa", "pw"},
      {"user name asked", R"("username":"")", "operator\r\nrest\n", "pw",
       "Enter username: " + prompt + "\n", "operator", "pw"},
      {"end of input at the user name", "", "", "pw", "Enter username: " + prompt + "\n", "", "pw"},
      {"no console for the password", R"("username":"sa","fallbackPassword":"fb")", "",
       std::nullopt, prompt + "\nError occurred.\n", "sa", "fb"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    console_ = testutil::StringConsole();
    env_.password =
        c.password ? base::Result<std::string>{*c.password, Error()}
                   : base::Result<std::string>{"", Error("not a console", base::ErrorKind::kIO)};
    NewExtractorResult made = Make(c.database, c.typed);
    ASSERT_TRUE(made.err.ok()) << made.err.err.message();
    EXPECT_EQ(console_.text, c.printed);
    EXPECT_EQ(made.value->DbUsername, c.user);
    EXPECT_EQ(made.value->DbPassword, c.want_password);
  }
}

TEST_F(NewExtractorTest, TheDatabaseObjectFillsTheRecord) {
  env_.password = {"pw", Error()};
  NewExtractorResult made =
      Make(R"("username":"sa","name":"sales","ip":"db1,1433","instance":"INST","query":"SELECT 1",)"
           R"("loginTimeout":"5","encryption":"request","caFile":"ca.pem",)"
           R"("incrementalColumn":"visit_id","incrementalStart":"100")",
           "");
  ASSERT_TRUE(made.err.ok()) << made.err.err.message();
  const mssqlExtractor& x = *made.value;
  EXPECT_EQ(x.DbName, "sales");
  EXPECT_EQ(x.DbIp, "db1,1433");
  EXPECT_EQ(x.DbInstance, "INST");
  EXPECT_EQ(x.Query, "SELECT 1");
  ASSERT_TRUE(x.connect_options.err.ok());
  EXPECT_EQ(x.connect_options.value.login_timeout_seconds, 5);
  EXPECT_EQ(x.connect_options.value.query_timeout_seconds, sqlserver::kDefaultQueryTimeoutSeconds);
  EXPECT_EQ(x.connect_options.value.encryption, sqlserver::Encryption::kRequest);
  EXPECT_EQ(x.connect_options.value.ca_file, "ca.pem");
  EXPECT_EQ(x.incremental_column, "visit_id");
  EXPECT_EQ(x.incremental_start, "100");
  EXPECT_EQ(x.driver, &driver_);
  // The crosswalk is created in the workspace, though the run never uses it.
  EXPECT_EQ(testutil::Names(tmp_ / "lookup"),
            (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
}

TEST_F(NewExtractorTest, ACheckLeavesLookupAloneAndKeepsTheColumnMaps) {
  env_.password = {"pw", Error()};
  NewExtractorResult made = Make(R"("username":"sa"},"columnMaps":{"mrn":"record_id")", "",
                                 std::nullopt, Purpose::kCheck);
  ASSERT_TRUE(made.err.ok()) << made.err.err.message();
  EXPECT_EQ(made.value->column_maps, (configparser::StringMap{{"mrn", "record_id"}}));
  EXPECT_EQ(made.value->DefaultExtract->LookupMap, nullptr);
  EXPECT_TRUE(fs::is_empty(tmp_ / "lookup"));
}

TEST_F(NewExtractorTest, ASettingThatDoesNotParseWaitsForTheRun) {
  env_.password = {"pw", Error()};
  NewExtractorResult made = Make(R"("username":"sa","queryTimeout":"soon")", "");
  ASSERT_TRUE(made.err.ok()) << made.err.err.message();
  EXPECT_EQ(made.value->connect_options.err.kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_TRUE(script_.events.empty());
}

TEST_F(NewExtractorTest, ACrosswalkThatCannotBeOpenedIsReturned) {
  env_.password = {"pw", Error()};
  fs::remove(tmp_ / "lookup");
  NewExtractorResult made = Make(R"("username":"sa")", "");
  EXPECT_FALSE(made.err.ok());
  EXPECT_EQ(made.err.source, loghelper::ErrorSource::kCrosswalk);
  EXPECT_EQ(made.value, nullptr);
}

TEST_F(NewExtractorTest, APasswordFileTakesThePlaceOfTheDialogue) {
  testutil::WriteFileOrDie(tmp_ / "pw", "file pw\r\n");
  fs::permissions(tmp_ / "pw", fs::perms::owner_read | fs::perms::owner_write);
  env_.password = {"typed pw", Error()};
  NewExtractorResult made = Make(R"("username":"sa")", "typed\n", tmp_ / "pw");
  ASSERT_TRUE(made.err.ok()) << made.err.err.message();
  EXPECT_EQ(made.value->DbUsername, "sa");
  EXPECT_EQ(made.value->DbPassword, "file pw");
  EXPECT_EQ(console_.text, "");
  EXPECT_TRUE(typed_left_);
  EXPECT_EQ(line_left_, "typed");
}

TEST_F(NewExtractorTest, APasswordFileWithoutAUserNameIsRefusedBeforeTheCrosswalk) {
  testutil::WriteFileOrDie(tmp_ / "pw", "pw\n");
  fs::permissions(tmp_ / "pw", fs::perms::owner_read);
  NewExtractorResult made = Make(R"("username":"")", "operator\n", tmp_ / "pw");
  EXPECT_EQ(made.err.err.kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_EQ(made.err.source, loghelper::ErrorSource::kRun);
  EXPECT_NE(made.err.err.message().find("database.username"), std::string::npos)
      << made.err.err.message();
  EXPECT_EQ(made.value, nullptr);
  EXPECT_EQ(console_.text, "");
  EXPECT_TRUE(fs::is_empty(tmp_ / "lookup"));
}

TEST(ReadPasswordFileTest, FirstLineWithoutItsLineEnd) {
  struct Case {
    std::string content;
    std::optional<std::string> password;  // none when refused
  };
  const Case kCases[] = {
      {"pw", "pw"},     {"pw\n", "pw"},     {"pw\r\nsecond\n", "pw"}, {" p w \t\n", " p w \t"},
      {"pw\r", "pw\r"}, {"", std::nullopt}, {"\n", std::nullopt},     {"\r\npw\n", std::nullopt},
  };
  testutil::TempDir tmp;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    fs::remove(tmp / "pw");
    testutil::WriteFileOrDie(tmp / "pw", c.content);
    fs::permissions(tmp / "pw", fs::perms::owner_read | fs::perms::owner_write);
    base::Result<std::string> got = ReadPasswordFile(platform::Env::Default(), tmp / "pw");
    if (c.password) {
      ASSERT_TRUE(got.err.ok()) << got.err.message();
      EXPECT_EQ(got.value, *c.password);
    } else {
      EXPECT_EQ(got.err.kind(), base::ErrorKind::kMalformed);
      EXPECT_EQ(got.err.message(),
                "password file " + (tmp / "pw").string() + " has no password on its first line");
    }
  }
}

// What is not a regular file is refused from its status alone: a FIFO that
// nobody writes to would keep the open, and the run, waiting for ever.
TEST(ReadPasswordFileTest, WhatIsNotARegularFileIsRefusedUnopened) {
  testutil::MemoryFileEnv env("pw\n");
  env.status.is_regular_file = false;  // a FIFO, say
  base::Result<std::string> got = ReadPasswordFile(&env, "private/pw.fifo");
  EXPECT_EQ(got.err.kind(), base::ErrorKind::kInvalidArgument);
  EXPECT_EQ(got.err.message(), "password file " + fs::path("private/pw.fifo").string() +
                                   " is not a regular file (a pipe or a device, say): give a file "
                                   "that holds the password");
  EXPECT_EQ(got.value, "");
  EXPECT_EQ(env.opened, std::vector<std::string>{});
}

}  // namespace
}  // namespace defaultextract::mssql
