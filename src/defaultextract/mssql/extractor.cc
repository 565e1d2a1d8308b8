#include "defaultextract/mssql/extractor.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "configparser/config_file.h"
#include "loghelper/loghelper.h"
#include "sqlserver/server_address.h"
#include "textformat/csv_writer.h"

namespace defaultextract::mssql {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Reads the user name typed on the console; empty at end of input.
std::string AskUsername(cmdline::LineReader* console) {
  platform::WriteStdout(kUsernamePrompt);
  std::string line;
  if (console->ReadLine(&line) != cmdline::LineStatus::kLine) return "";
  return line;
}

// Reads the password without echo, or takes fallback when the console
// cannot be read that way.
std::string AskPassword(platform::Env* env, const std::string& fallback) {
  platform::WriteStdout(kPasswordPrompt);
  base::Result<std::string> typed = env->ReadPasswordNoEcho();
  // The operator's Enter was not echoed.
  platform::WriteStdout("\n");
  if (!typed.err.ok()) {
    platform::WriteStdout(std::string(kPasswordReadFailed) + "\n");
    return fallback;
  }
  return std::move(typed.value);
}

}  // namespace

std::unique_ptr<mssqlExtractor> NewExtractor(const std::string& configFileName, platform::Env* env,
                                             cmdline::LineReader* console,
                                             sqlserver::Driver* driver) {
  configparser::ConfigFile config = configparser::NewConfigFile(env, configFileName);
  const configparser::StringMap& db = config.Database;
  std::string username = configparser::Lookup(db, "username");
  if (username.empty()) username = AskUsername(console);
  std::string password = AskPassword(env, configparser::Lookup(db, "fallbackPassword"));

  auto extractor = std::make_unique<mssqlExtractor>();
  extractor->DefaultExtract = NewDefaultExtractor(config, env);
  extractor->DbName = configparser::Lookup(db, "name");
  extractor->DbIp = configparser::Lookup(db, "ip");
  extractor->DbInstance = configparser::Lookup(db, "instance");
  extractor->DbUsername = std::move(username);
  extractor->DbPassword = std::move(password);
  extractor->Query = configparser::Lookup(db, "query");
  extractor->login_timeout = configparser::Lookup(db, kLoginTimeoutKey);
  extractor->query_timeout = configparser::Lookup(db, kQueryTimeoutKey);
  extractor->encryption = configparser::Lookup(db, kEncryptionKey);
  extractor->trust_server_certificate = configparser::Lookup(db, kTrustServerCertificateKey);
  extractor->ca_file = configparser::Lookup(db, kCaFileKey);
  extractor->driver = driver;
  return extractor;
}

bool mssqlExtractor::ExtractFiles() {
  defaultextract::DefaultExtract& ctx = *DefaultExtract;
  platform::Env* env = ctx.env;
  ctx.AddLogFile(ReadErrorName, {"Description", "Data"});
  const std::string timestamp = loghelper::FormatRunTimestamp(env->NowLocal());
  auto failed = [&](const char* label, const Error& err) {
    ctx.AddExtractDetail(ReadErrorName, {label, err.message()});
    ctx.WriteLogs(timestamp);
    return false;
  };

  sqlserver::ConnectParams params;
  params.address = DbIp;
  params.instance = DbInstance;
  params.user = DbUsername;
  params.password = DbPassword;
  base::Result<int> login_seconds = sqlserver::ParseTimeoutSeconds(
      kLoginTimeoutKey, login_timeout, sqlserver::kDefaultLoginTimeoutSeconds);
  if (!login_seconds.err.ok()) return failed(kConnectionErrorLabel, login_seconds.err);
  base::Result<int> query_seconds = sqlserver::ParseTimeoutSeconds(
      kQueryTimeoutKey, query_timeout, sqlserver::kDefaultQueryTimeoutSeconds);
  if (!query_seconds.err.ok()) return failed(kConnectionErrorLabel, query_seconds.err);
  params.login_timeout_seconds = login_seconds.value;
  params.query_timeout_seconds = query_seconds.value;
  base::Result<sqlserver::Encryption> encryption_mode =
      sqlserver::ParseEncryption(kEncryptionKey, encryption);
  if (!encryption_mode.err.ok()) return failed(kConnectionErrorLabel, encryption_mode.err);
  base::Result<sqlserver::CertificateCheck> check =
      sqlserver::ParseTrustServerCertificate(kTrustServerCertificateKey, trust_server_certificate);
  if (!check.err.ok()) return failed(kConnectionErrorLabel, check.err);
  params.encryption = encryption_mode.value;
  params.certificate_check = check.value;
  params.ca_file = ca_file;

  base::Result<std::unique_ptr<sqlserver::Database>> opened = driver->Open(params);
  if (!opened.err.ok()) return failed(kConnectionErrorLabel, opened.err);
  // Declared before the rows, so that the rows are closed first.
  std::unique_ptr<sqlserver::Database> db = std::move(opened.value);

  base::Result<std::unique_ptr<sqlserver::Rows>> queried = db->Query(Query);
  if (!queried.err.ok()) return failed(kQueryErrorLabel, queried.err);
  std::unique_ptr<sqlserver::Rows> rows = std::move(queried.value);
  auto close_all = [&] {
    rows->Close();
    db->Close();
  };

  base::Result<std::vector<std::string>> columns = rows->Columns();
  loghelper::FatalErr(columns.err);
  sqlserver::RowBuffer row;
  row.values.resize(columns.value.size());
  row.is_null.resize(columns.value.size());

  const fs::path final_path =
      fs::path(FilesDirname) / (std::string(FileName) + "." + timestamp + ".csv");
  const fs::path partial_path = fs::path(final_path) += kPartialSuffix;
  base::Result<std::unique_ptr<platform::WritableFile>> created = env->CreateTruncate(partial_path);
  if (!created.err.ok()) {
    close_all();
    return failed(kFileCreateErrorLabel, created.err);
  }
  std::unique_ptr<platform::WritableFile> file = std::move(created.value);
  const std::string cut_short = partial_path.string() + kCutShortNote;

  // Every record, the header included, goes to the file as soon as it is
  // formed, so that whatever stops the run leaves every record read before.
  textformat::CsvFileWriter writer(file.get(), textformat::CsvFlush::kEveryRecord);
  Error write_err = writer.Write(columns.value);
  while (write_err.ok()) {
    base::Result<bool> next = rows->Next(&row);
    if (!next.err.ok()) loghelper::FatalErr(Error(next.err.message() + "; " + cut_short));
    if (!next.value) break;
    for (size_t i = 0; i < row.values.size(); ++i) {
      if (row.is_null[i]) row.values[i].assign("NULL");
    }
    write_err = writer.Write(row.values);
  }
  if (Error err = file->Close(); write_err.ok()) write_err = err;
  if (!write_err.ok()) {
    close_all();
    return failed(kFileWriteErrorLabel, write_err);
  }

  const Error rows_err = rows->Err();
  ctx.WriteLogs(timestamp);
  close_all();
  if (!rows_err.ok()) loghelper::FatalErr(Error(rows_err.message() + "; " + cut_short));

  if (Error err = env->Rename(partial_path, final_path); !err.ok()) {
    return failed(kFileCreateErrorLabel, err);
  }
  return true;
}

}  // namespace defaultextract::mssql
