#include "defaultextract/mssql/extractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env_wrapper.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace defaultextract::mssql {
namespace {

namespace fs = std::filesystem;
using base::Error;

constexpr char kStamp[] = "20240309120000";
constexpr char kExtract[] = "outgoing/auto_file.20240309120000.csv";
constexpr char kPartial[] = "outgoing/auto_file.20240309120000.csv.partial";

// What the fake server answers, and what the run did with it.
struct Script {
  Error open_err, query_err, columns_err;
  std::vector<std::string> columns = {"id", "note"};
  std::vector<std::vector<std::optional<std::string>>> rows;
  Error row_err;  // Next fails after the rows
  Error end_err;  // the rows end because of this error
  std::vector<std::string> events;
  sqlserver::ConnectParams params;
};

class FakeRows : public sqlserver::Rows {
 public:
  explicit FakeRows(Script* s) : s_(s) {}
  base::Result<std::vector<std::string>> Columns() override {
    return {s_->columns, s_->columns_err};
  }
  base::Result<bool> Next(sqlserver::RowBuffer* row) override {
    if (next_ == s_->rows.size()) return {false, s_->row_err};
    const auto& values = s_->rows[next_++];
    for (size_t i = 0; i < values.size(); ++i) {
      row->is_null[i] = !values[i].has_value();
      row->values[i] = values[i].value_or("");
    }
    return {true, Error()};
  }
  Error Err() override { return s_->end_err; }
  void Close() override {
    if (!closed_) s_->events.push_back("close rows");
    closed_ = true;
  }
  ~FakeRows() override { Close(); }

 private:
  Script* s_;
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
    if (!s_->open_err.ok()) return {nullptr, s_->open_err};
    return {std::make_unique<FakeDatabase>(s_), Error()};
  }

 private:
  Script* s_;
};

// A fixed clock, and an extract file whose writes fail when asked to.
class TestEnv : public platform::EnvWrapper {
 public:
  TestEnv() : EnvWrapper(platform::Env::Default()) {}
  bool fail_writes = false;

  platform::CivilTime NowLocal() override { return {2024, 3, 9, 12, 0, 0}; }
  base::Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(
      const fs::path& path) override {
    auto created = EnvWrapper::CreateTruncate(path);
    if (!fail_writes || !created.err.ok()) return created;
    return {std::make_unique<FullDisk>(std::move(created.value)), Error()};
  }

 private:
  // Takes the header record, then fails like a full disk.
  class FullDisk : public platform::WritableFile {
   public:
    explicit FullDisk(std::unique_ptr<platform::WritableFile> f) : f_(std::move(f)) {}
    Error Append(std::string_view data) override {
      if (appends_++ > 0) return Error("write auto_file: No space left on device");
      return f_->Append(data);
    }
    Error Flush() override { return f_->Flush(); }
    Error Sync() override { return f_->Sync(); }
    Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<platform::WritableFile> f_;
    int appends_ = 0;
  };
};

class ExtractorTest : public testing::Test {
 protected:
  ExtractorTest() : cwd_(tmp_.path()), driver_(&script_) {
    fs::create_directory("outgoing");
    fs::create_directory("logs");
    extractor_.DefaultExtract = std::make_unique<defaultextract::DefaultExtract>();
    extractor_.DefaultExtract->env = &env_;
    extractor_.DbName = "sales";
    extractor_.DbIp = "db1,1433";
    extractor_.DbInstance = "INST";
    extractor_.DbUsername = "harvester";
    extractor_.DbPassword = "S3cret!pw";
    extractor_.Query = "SELECT visits";
    extractor_.driver = &driver_;
  }

  std::string ReadErrors() {
    return testutil::ReadFileOrDie(fs::path("logs") / kStamp / "read_errors.csv");
  }

  testutil::TempDir tmp_;
  testutil::ScopedCwd cwd_;
  TestEnv env_;
  Script script_;
  FakeDriver driver_;
  mssqlExtractor extractor_;
};

TEST_F(ExtractorTest, WritesEveryRowThenRenamesTheExtract) {
  script_.rows = {
      {"1", "plain"}, {"2", std::nullopt}, {"3", ""}, {"4", "a,\"b\"\nc"}, {"5", "NULL"}};
  EXPECT_TRUE(extractor_.ExtractFiles());
  EXPECT_EQ(testutil::ReadFileOrDie(kExtract),
            "id,note\n1,plain\n2,NULL\n3,\n4,\"a,\"\"b\"\"\nc\"\n5,NULL\n");
  EXPECT_EQ(testutil::Names("outgoing"), std::set<std::string>{"auto_file.20240309120000.csv"});
  EXPECT_TRUE(fs::is_empty("logs"));
  EXPECT_EQ(script_.events,
            (std::vector<std::string>{"query SELECT visits", "close rows", "close db"}));
  EXPECT_EQ(script_.params.address, "db1,1433");
  EXPECT_EQ(script_.params.instance, "INST");
  EXPECT_EQ(script_.params.user, "harvester");
  EXPECT_EQ(script_.params.password, "S3cret!pw");
  EXPECT_EQ(script_.params.login_timeout_seconds, sqlserver::kDefaultLoginTimeoutSeconds);
}

TEST_F(ExtractorTest, EmptyResultGivesTheHeaderAlone) {
  extractor_.login_timeout = "3";
  extractor_.query_timeout = "40";
  EXPECT_TRUE(extractor_.ExtractFiles());
  EXPECT_EQ(testutil::ReadFileOrDie(kExtract), "id,note\n");
  EXPECT_EQ(script_.params.login_timeout_seconds, 3);
  EXPECT_EQ(script_.params.query_timeout_seconds, 40);
}

TEST_F(ExtractorTest, EncryptionSettingsReachTheDriver) {
  struct Case {
    const char* encryption;
    const char* trust;
    sqlserver::Encryption want_encryption;
    sqlserver::CertificateCheck want_check;
  };
  const Case kCases[] = {
      {"", "", sqlserver::Encryption::kRequire, sqlserver::CertificateCheck::kVerify},
      {"require", "no", sqlserver::Encryption::kRequire, sqlserver::CertificateCheck::kVerify},
      {"Request", "YES", sqlserver::Encryption::kRequest,
       sqlserver::CertificateCheck::kTrustServer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.encryption) + "/" + c.trust);
    extractor_.encryption = c.encryption;
    extractor_.trust_server_certificate = c.trust;
    extractor_.ca_file = "site-ca.pem";
    EXPECT_TRUE(extractor_.ExtractFiles());
    EXPECT_EQ(script_.params.encryption, c.want_encryption);
    EXPECT_EQ(script_.params.certificate_check, c.want_check);
    EXPECT_EQ(script_.params.ca_file, "site-ca.pem");
  }
}

// text with each '/' as the platform writes the separator of a path's parts.
std::string WithNativeSeparators(std::string text) {
  for (char& c : text) {
    if (c == '/') c = static_cast<char>(fs::path::preferred_separator);
  }
  return text;
}

TEST_F(ExtractorTest, FailedStepsBecomeOneLogRow) {
  struct Case {
    const char* name;
    void (*setup)(Script*, mssqlExtractor*, TestEnv*);
    const char* row;
    bool leaves_partial;
  };
  const Case kCases[] = {
      {"open", [](Script* s, mssqlExtractor*, TestEnv*) { s->open_err = Error("bad address"); },
       "Database connection error,bad address\n", false},
      {"time-out setting", [](Script*, mssqlExtractor* x, TestEnv*) { x->query_timeout = "soon"; },
       "Database connection error,\"the database setting \"\"queryTimeout\"\" is \"\"soon\"\": "
       "expected a whole number of seconds from 1 to 86400\"\n",
       false},
      {"encryption setting", [](Script*, mssqlExtractor* x, TestEnv*) { x->encryption = "off"; },
       "Database connection error,\"the database setting \"\"encryption\"\" is \"\"off\"\": "
       "expected \"\"require\"\" (the default: TLS or no connection) or \"\"request\"\" (TLS "
       "when the server offers it, for a test server without TLS)\"\n",
       false},
      {"trustServerCertificate setting",
       [](Script*, mssqlExtractor* x, TestEnv*) { x->trust_server_certificate = "true"; },
       "Database connection error,\"the database setting \"\"trustServerCertificate\"\" is "
       "\"\"true\"\": expected \"\"no\"\" (the default: the server's certificate is verified) "
       "or \"\"yes\"\" (any certificate is accepted)\"\n",
       false},
      {"query",
       [](Script* s, mssqlExtractor*, TestEnv*) {
         s->query_err = Error("Login failed for user 'harvester'.");
       },
       "Query error,Login failed for user 'harvester'.\n", false},
      {"no outgoing", [](Script*, mssqlExtractor*, TestEnv*) { fs::remove("outgoing"); },
       "File create error,open outgoing/auto_file.20240309120000.csv.partial: No such file or "
       "directory\n",
       false},
      {"full disk",
       [](Script* s, mssqlExtractor*, TestEnv* env) {
         s->rows = {{"1", "a"}};
         env->fail_writes = true;
       },
       "File write error,write auto_file: No space left on device\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("logs");
    fs::remove_all("outgoing");
    fs::create_directory("logs");
    fs::create_directory("outgoing");
    Script script;
    FakeDriver driver(&script);
    extractor_.driver = &driver;
    extractor_.query_timeout.clear();
    extractor_.encryption.clear();
    extractor_.trust_server_certificate.clear();
    env_.fail_writes = false;
    c.setup(&script, &extractor_, &env_);
    EXPECT_FALSE(extractor_.ExtractFiles());
    // The rows' only '/' separate the parts of paths.
    EXPECT_EQ(ReadErrors(), "Description,Data\n" + WithNativeSeparators(c.row));
    EXPECT_FALSE(fs::exists(kExtract));
    EXPECT_EQ(fs::exists(kPartial), c.leaves_partial);
    // The handle, once opened, is closed however the run ends.
    if (!script.events.empty()) {
      EXPECT_EQ(script.events.back(), "close db");
    }
  }
}

using ExtractorDeathTest = ExtractorTest;

TEST_F(ExtractorDeathTest, RowsEndedByAnErrorKeepThePartialExtract) {
  script_.rows = {{"1", "a"}, {"2", "b"}};
  script_.end_err = Error("Divide by zero error encountered.");
  EXPECT_EXIT(extractor_.ExtractFiles(), testing::ExitedWithCode(1),
              "Divide by zero error encountered.; outgoing/auto_file.20240309120000.csv.partial "
              "holds the rows read before the error and is not a complete extract");
  EXPECT_EQ(testutil::ReadFileOrDie(kPartial), "id,note\n1,a\n2,b\n");
  EXPECT_FALSE(fs::exists(kExtract));
  EXPECT_TRUE(fs::is_empty("logs"));
}

TEST_F(ExtractorDeathTest, UnreadableValuesEndTheRunWithThePartialExtract) {
  script_.rows = {{"1", "a"}};
  script_.row_err = Error("column 2: cannot read the value");
  EXPECT_EXIT(extractor_.ExtractFiles(), testing::ExitedWithCode(1),
              "column 2: cannot read the value; outgoing/auto_file.20240309120000.csv.partial");
  EXPECT_EQ(testutil::ReadFileOrDie(kPartial), "id,note\n1,a\n");
  EXPECT_FALSE(fs::exists(kExtract));
}

TEST_F(ExtractorDeathTest, UnreadableColumnNamesEndTheRunBeforeAnyFile) {
  script_.columns_err = Error("the column names could not be read");
  EXPECT_EXIT(extractor_.ExtractFiles(), testing::ExitedWithCode(1),
              "the column names could not be read");
  EXPECT_TRUE(fs::is_empty("outgoing"));
  EXPECT_TRUE(fs::is_empty("logs"));
}

}  // namespace
}  // namespace defaultextract::mssql
