#include "defaultextract/mssql/extractor.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/wipe.h"
#include "cmdline/progress_line.h"
#include "defaultextract/mssql/incremental.h"
#include "sqlserver/server_address.h"
#include "textformat/csv_writer.h"

namespace defaultextract::mssql {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Reads the user name typed on the console; empty at end of input.
std::string AskUsername(cmdline::Console* console, cmdline::LineReader* input) {
  console->Write(kUsernamePrompt);
  std::string line;
  if (input->ReadLine(&line) != cmdline::LineStatus::kLine) return "";
  return line;
}

// Reads the password without echo, or takes fallback when the console
// cannot be read that way. Either way a base::SecretBuffer.
std::string AskPassword(platform::Env* env, cmdline::Console* console, std::string_view fallback) {
  console->Write(kPasswordPrompt);
  base::Result<std::string> typed = env->ReadPasswordNoEcho();
  // The operator's Enter was not echoed.
  console->Write("\n");
  if (!typed.err.ok()) {
    console->Write(std::string(kPasswordReadFailed) + "\n");
    return base::SecretCopy(fallback);
  }
  return std::move(typed.value);
}

// The parameter of an incremental query.
constexpr char kSinceName[] = "@since";

// Whether the query names @since: those letters in any case, not followed
// by a character that would make a longer name.
bool NamesSince(std::string_view query) {
  const std::string lower = base::AsciiLower(query);
  for (size_t at = lower.find(kSinceName); at != std::string::npos;
       at = lower.find(kSinceName, at + 1)) {
    const size_t end = at + sizeof kSinceName - 1;
    if (end == lower.size()) return true;
    const char c = lower[end];
    if (!base::IsAsciiAlphanumeric(c) && c != '_' && c != '@' && c != '#' && c != '$' &&
        static_cast<unsigned char>(c) < 0x80) {
      return true;
    }
  }
  return false;
}

// The index of the column named name in columns: the one of that exact
// name, else the only one of that name in another letter case.
std::optional<size_t> ColumnIndex(const std::vector<std::string>& columns, std::string_view name) {
  std::optional<size_t> found;
  int near = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
    if (base::EqualsIgnoringAsciiCase(columns[i], name)) {
      found = i;
      ++near;
    }
  }
  if (near == 1) return found;
  return std::nullopt;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What an incremental run starts from: the saved value, or the configured
// start while none is saved, which goes as nvarchar so that the server
// converts it to the column's type as it compares. The settings and the
// saved file are checked here, before anything reaches the server.
base::Result<sqlserver::Parameter> SinceParameter(platform::Env* env,
                                                  const workspace::Workspace& workspace,
                                                  const std::string& query,
                                                  const std::string& column,
                                                  const std::string& start) {
  using configparser::kIncrementalColumnKey;
  using configparser::kIncrementalStartKey;
  if (!NamesSince(query)) {
    return {{},
            Error("the database setting \"query\" does not name @since, which the setting " +
                      Quoted(kIncrementalColumnKey) +
                      " passes to it: compare the column with it, "
                      "as in WHERE " +
                      column + " > @since",
                  base::ErrorKind::kInvalidArgument)};
  }
  const fs::path path = workspace.IncrementalState();
  base::Result<std::optional<SavedSince>> saved = ReadSinceState(env, path);
  if (!saved.err.ok()) {
    std::string why = saved.err.message();
    if (saved.err.kind() == base::ErrorKind::kMalformed) {
      why += ": restore it from a backup, or delete it to start again from the setting " +
             Quoted(kIncrementalStartKey);
    }
    return {{}, Error(why, saved.err.kind())};
  }
  if (saved.value) {
    if (saved.value->column != column) {
      return {{},
              Error(path.string() + " holds the value of the column " +
                        Quoted(saved.value->column) + ", not of " + Quoted(column) +
                        " that the setting " + Quoted(kIncrementalColumnKey) +
                        " names: set it back, or delete the file to start again from the "
                        "setting " +
                        Quoted(kIncrementalStartKey),
                    base::ErrorKind::kInvalidArgument)};
    }
    return {{kSinceName, saved.value->type, saved.value->value}, Error()};
  }
  if (start.empty()) {
    return {{},
            Error("no value of the column " + Quoted(column) + " is saved yet (" + path.string() +
                      "), and the setting " + Quoted(kIncrementalStartKey) +
                      " that the first run starts from is empty",
                  base::ErrorKind::kInvalidArgument)};
  }
  return {{kSinceName, sqlserver::ParameterType::kNvarchar, start}, Error()};
}

// The parameter the query goes with: @since when incremental extraction is
// on (SinceParameter), none when it is off; the settings checked first.
base::Result<std::optional<sqlserver::Parameter>> QueryParameter(
    platform::Env* env, const workspace::Workspace& workspace, const std::string& query,
    const std::string& column, const std::string& start) {
  if (column.empty()) {
    if (start.empty()) return {std::nullopt, Error()};
    return {std::nullopt,
            Error("the database setting \"" + std::string(configparser::kIncrementalStartKey) +
                      "\" is set, but \"" + configparser::kIncrementalColumnKey +
                      "\", the column whose values it starts from, is not",
                  base::ErrorKind::kInvalidArgument)};
  }
  base::Result<sqlserver::Parameter> made = SinceParameter(env, workspace, query, column, start);
  if (!made.err.ok()) return {std::nullopt, made.err};
  return {std::move(made.value), Error()};
}

}  // namespace

std::string IncrementalOutcomeLine(const IncrementalOutcome& outcome) {
  if (outcome.next_from == outcome.started_from) {
    return "Incremental: rows with " + outcome.column + " above " + outcome.started_from +
           "; none above it came, so the next run starts from it again";
  }
  return "Incremental: rows with " + outcome.column + " above " + outcome.started_from +
         "; the next run starts above " + outcome.next_from;
}

base::Result<sqlserver::ConnectOptions> ParseConnectOptions(
    const configparser::DatabaseSettings& database) {
  sqlserver::ConnectOptions options;
  base::Result<int> login_seconds =
      sqlserver::ParseTimeoutSeconds(configparser::kLoginTimeoutKey, database.login_timeout,
                                     sqlserver::kDefaultLoginTimeoutSeconds);
  if (!login_seconds.err.ok()) return {{}, login_seconds.err};
  base::Result<int> query_seconds =
      sqlserver::ParseTimeoutSeconds(configparser::kQueryTimeoutKey, database.query_timeout,
                                     sqlserver::kDefaultQueryTimeoutSeconds);
  if (!query_seconds.err.ok()) return {{}, query_seconds.err};
  base::Result<sqlserver::Encryption> encryption =
      sqlserver::ParseEncryption(configparser::kEncryptionKey, database.encryption);
  if (!encryption.err.ok()) return {{}, encryption.err};
  base::Result<sqlserver::CertificateCheck> check = sqlserver::ParseTrustServerCertificate(
      configparser::kTrustServerCertificateKey, database.trust_server_certificate);
  if (!check.err.ok()) return {{}, check.err};
  options.login_timeout_seconds = login_seconds.value;
  options.query_timeout_seconds = query_seconds.value;
  options.encryption = encryption.value;
  options.certificate_check = check.value;
  options.ca_file = database.ca_file;
  return {std::move(options), Error()};
}

base::Result<std::string> ReadPasswordFile(platform::Env* env, const fs::path& path) {
  const std::string shown = "password file " + path.string();
  base::Result<platform::FileStatus> status = env->Stat(path);
  if (!status.err.ok()) return {"", Error(shown + ": " + status.err.message(), status.err.kind())};
  if (status.value.is_directory) {
    return {"", Error(shown + " is a directory", base::ErrorKind::kInvalidArgument)};
  }
  // A pipe or a device is never opened: opening a FIFO waits until something
  // writes to it, which may be never, and the run is one nobody attends.
  if (!status.value.is_regular_file) {
    return {"", Error(shown + " is not a regular file (a pipe or a device, say): give a file "
                              "that holds the password",
                      base::ErrorKind::kInvalidArgument)};
  }
  const int bits = status.value.permission_bits;
  if (bits >= 0 && (bits & 077) != 0) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(bits));
    return {"", Error(shown + " may be read by others (permissions " + octal +
                          "): allow its owner alone, as chmod 600 does",
                      base::ErrorKind::kInvalidArgument)};
  }
  base::Result<std::unique_ptr<platform::SequentialFile>> opened = env->OpenSequential(path);
  if (!opened.err.ok()) return {"", Error(shown + ": " + opened.err.message(), opened.err.kind())};
  // The first line alone, a byte at a time: the rest of the file never
  // enters memory, and the line no other storage than its own.
  std::string password = base::SecretBuffer();
  bool line_end = false;
  for (;;) {
    char c = 0;
    base::Result<size_t> got = opened.value->Read(&c, 1);
    if (!got.err.ok()) {
      base::WipeString(&password);
      return {"", Error(shown + ": " + got.err.message(), got.err.kind())};
    }
    if (got.value == 0) break;
    if (c == '\n') {
      line_end = true;
      break;
    }
    base::SecretAppend(&password, c);
    base::WipeBytes(&c, 1);
  }
  if (line_end && !password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    return {"", Error(shown + " has no password on its first line", base::ErrorKind::kMalformed)};
  }
  return {std::move(password), Error()};
}

NewExtractorResult NewExtractor(const std::string& configFileName, platform::Env* env,
                                const workspace::Workspace& workspace, cmdline::Console* console,
                                cmdline::LineReader* input, sqlserver::Driver* driver,
                                const std::optional<fs::path>& password_file, Purpose purpose) {
  configparser::ConfigFile config = configparser::NewConfigFile(env, configFileName);
  configparser::DatabaseSettings db = configparser::DatabaseSettingsOf(config);
  // What the configuration holds of a password goes with the rest of it;
  // the password itself lives on in the record, a base::SecretBuffer, until
  // ExtractFiles has logged in with it.
  struct WipeFallback {
    configparser::ConfigFile* config;
    configparser::DatabaseSettings* db;
    ~WipeFallback() {
      configparser::StringMap& map = config->Database;
      if (auto it = map.find(configparser::kFallbackPasswordKey); it != map.end()) {
        base::WipeString(&it->second);
      }
      base::WipeString(&db->fallback_password);
    }
  } wipe_fallback{&config, &db};
  std::string username = db.username;
  std::string password;
  if (!password_file) {
    if (username.empty()) username = AskUsername(console, input);
    password = AskPassword(env, console, db.fallback_password);
  } else {
    if (username.empty()) {
      return {nullptr,
              {Error("with a password file the user name must be configured "
                     "(database.username in " +
                         configFileName + "): nobody is asked for it",
                     base::ErrorKind::kInvalidArgument)}};
    }
    base::Result<std::string> read = ReadPasswordFile(env, *password_file);
    if (!read.err.ok()) return {nullptr, {read.err}};
    password = std::move(read.value);
  }

  base::Result<std::unique_ptr<defaultextract::DefaultExtract>> context;
  if (purpose == Purpose::kCheck) {
    context.value = std::make_unique<defaultextract::DefaultExtract>();
    context.value->env = env;
    context.value->workspace = workspace;
  } else {
    context = NewDefaultExtractor(env, workspace);
  }
  if (!context.err.ok()) {
    base::WipeString(&password);
    return {nullptr, {context.err, loghelper::ErrorSource::kCrosswalk}};
  }
  auto extractor = std::make_unique<mssqlExtractor>();
  extractor->DefaultExtract = std::move(context.value);
  extractor->DbName = db.name;
  extractor->DbIp = db.ip;
  extractor->DbInstance = db.instance;
  extractor->DbUsername = std::move(username);
  extractor->DbPassword = std::move(password);
  extractor->Query = db.query;
  extractor->column_maps = config.ColumnMaps;
  extractor->incremental_column = db.incremental_column;
  extractor->incremental_start = db.incremental_start;
  extractor->connect_options = ParseConnectOptions(db);
  extractor->driver = driver;
  return {std::move(extractor), {}};
}

base::Result<bool> mssqlExtractor::ExtractFiles() {
  defaultextract::DefaultExtract& ctx = *DefaultExtract;
  ctx.AddLogFile(workspace::ReadErrorName, {"Description", "Data"});
  // The second is the run's alone until WriteLogs, which every way out of
  // the run calls, lets it go (or keeps it for the logs of a failed step).
  const std::string timestamp = ctx.ClaimRunTimestamp();
  // A step that failed: its row, then the logs.
  auto failed = [&](const char* label, const Error& err) -> base::Result<bool> {
    ctx.AddExtractDetail(workspace::ReadErrorName, {label, err.message()});
    return {false, ctx.WriteLogs(timestamp)};
  };
  // An error that the caller shows instead of a log row.
  auto ended = [&](Error err) -> base::Result<bool> {
    (void)ctx.WriteLogs(timestamp);
    return {false, std::move(err)};
  };

  // The password serves the login alone: it moves out of the record here,
  // and is overwritten once the login is done or cannot be.
  sqlserver::ConnectParams params{DbIp, DbInstance, DbUsername, std::move(DbPassword),
                                  connect_options.value};
  base::WipeString(&DbPassword);
  if (!connect_options.err.ok()) {
    base::WipeString(&params.password);
    return failed(kConnectionErrorLabel, connect_options.err);
  }
  base::Result<std::unique_ptr<sqlserver::Database>> opened = driver->Open(params);
  if (!opened.err.ok()) {
    base::WipeString(&params.password);
    return failed(kConnectionErrorLabel, opened.err);
  }
  // Declared before the rows, so that the rows are closed first.
  std::unique_ptr<sqlserver::Database> db = std::move(opened.value);

  // An incremental run checks its settings and the saved value before it
  // sends the query, with @since as its parameter.
  base::Result<std::optional<sqlserver::Parameter>> parameter =
      QueryParameter(ctx.env, ctx.workspace, Query, incremental_column, incremental_start);
  if (!parameter.err.ok()) {
    base::WipeString(&params.password);
    return failed(kQueryErrorLabel, parameter.err);
  }
  const bool incremental = parameter.value.has_value();
  const sqlserver::Parameter since = parameter.value.value_or(sqlserver::Parameter{});

  base::Result<std::unique_ptr<sqlserver::Rows>> queried =
      incremental ? db->QueryWith(Query, since) : db->Query(Query);
  base::WipeString(&params.password);
  if (!queried.err.ok()) return failed(kQueryErrorLabel, queried.err);
  std::unique_ptr<sqlserver::Rows> rows = std::move(queried.value);
  auto close_all = [&] {
    rows->Close();
    db->Close();
  };

  base::Result<std::vector<std::string>> columns = rows->Columns();
  if (!columns.err.ok()) {
    close_all();
    return ended(columns.err);
  }
  // The followed column, and the largest of its values as rows come.
  size_t since_column = 0;
  sqlserver::ParameterType since_type = sqlserver::ParameterType::kNone;
  if (incremental) {
    std::optional<size_t> index = ColumnIndex(columns.value, incremental_column);
    if (!index) {
      std::string names;
      for (const std::string& name : columns.value) names += (names.empty() ? "" : ", ") + name;
      close_all();
      return failed(kQueryErrorLabel,
                    Error("the column " + Quoted(incremental_column) +
                              " that the database "
                              "setting \"" +
                              configparser::kIncrementalColumnKey +
                              "\" names is not in the query's result, whose columns are " + names,
                          base::ErrorKind::kInvalidArgument));
    }
    since_column = *index;
    const std::vector<sqlserver::ParameterType> types = rows->ColumnParameterTypes();
    if (since_column < types.size()) since_type = types[since_column];
    if (since_type == sqlserver::ParameterType::kNone) {
      close_all();
      return failed(kQueryErrorLabel,
                    Error("the column " + Quoted(incremental_column) +
                              " cannot be followed: "
                              "its values are neither integers, nor dates and times, nor "
                              "text of a comparable type (char, varchar, nchar, nvarchar)",
                          base::ErrorKind::kInvalidArgument));
    }
  }
  LargestValue largest(since_type);
  Error largest_err;
  sqlserver::RowBuffer row;
  row.values.resize(columns.value.size());
  row.is_null.resize(columns.value.size());

  const fs::path final_path = ctx.workspace.Extract(timestamp);
  const fs::path partial_path = workspace::Partial(final_path);
  base::Result<std::unique_ptr<platform::WritableFile>> created =
      ctx.env->CreateTruncate(partial_path);
  if (!created.err.ok()) {
    close_all();
    return failed(kFileCreateErrorLabel, created.err);
  }
  std::unique_ptr<platform::WritableFile> file = std::move(created.value);

  // Records go to the file in blocks, at least once a second, and before
  // whatever stops the run (an error returned from here, Ctrl-C, SIGTERM),
  // so that the file keeps every record formed before. A server that is
  // silent in the middle of the rows brings no record to time the writing
  // by: each silent second writes out what the writer holds. A write that
  // fails there fails the next Write, or Close.
  textformat::CsvFileWriter writer(file.get(), {.clock = ctx.env});
  rows->WhileWaiting([&writer] { (void)writer.Flush(); });
  // The header goes out at once.
  Error write_err = writer.Write(columns.value);
  if (write_err.ok()) write_err = writer.Flush();
  Error rows_err;
  cmdline::ProgressLine progress(ctx.env);
  progress.Start(final_path.filename().string());
  while (write_err.ok()) {
    base::Result<bool> next = rows->Next(&row);
    if (!next.err.ok()) {
      rows_err = next.err;
      break;
    }
    if (!next.value) break;
    if (incremental && !row.is_null[since_column] && largest_err.ok()) {
      largest_err = largest.Offer(row.values[since_column]);
    }
    for (size_t i = 0; i < row.values.size(); ++i) {
      if (row.is_null[i]) row.values[i].assign("NULL");
    }
    write_err = writer.Write(row.values);
    progress.Update(++rows_extracted);
  }
  progress.Clear();
  if (Error err = writer.Close(); write_err.ok()) write_err = err;
  close_all();
  // The rows that did come are in the file, which keeps its .partial name;
  // no log row stands for the error, which the caller shows instead.
  if (!rows_err.ok()) {
    return ended(
        Error(rows_err.message() + "; " + partial_path.string() + kCutShortNote, rows_err.kind()));
  }
  if (!write_err.ok()) return failed(kFileWriteErrorLabel, write_err);

  // Never over another extract: the .partial then stays.
  base::Result<bool> renamed = ctx.env->RenameNoReplace(partial_path, final_path);
  if (renamed.err.ok() && !renamed.value) {
    renamed.err =
        Error("rename " + partial_path.string() + " " + final_path.string() + ": File exists",
              base::ErrorKind::kIO);
  }
  if (!renamed.err.ok()) return failed(kFileCreateErrorLabel, renamed.err);

  // Only now, with the extract complete under its name, does the next run
  // start above its rows.
  if (incremental) {
    if (!largest_err.ok()) return failed(kIncrementalSaveErrorLabel, largest_err);
    IncrementalOutcome outcome{incremental_column, since.value, since.value};
    if (!largest.Empty()) {
      base::Result<SavedSince> saved =
          SaveSinceState(ctx.env, ctx.workspace.IncrementalState(), ctx.workspace.IncrementalLock(),
                         {incremental_column, since_type, largest.Value()});
      if (!saved.err.ok()) return failed(kIncrementalSaveErrorLabel, saved.err);
      outcome.next_from = saved.value.value;
    }
    incremental_outcome = std::move(outcome);
  }
  if (Error err = ctx.WriteLogs(timestamp); !err.ok()) return {false, err};
  return {true, Error()};
}

DescribedColumns mssqlExtractor::DescribeColumns() {
  defaultextract::DefaultExtract& ctx = *DefaultExtract;
  sqlserver::ConnectParams params{DbIp, DbInstance, DbUsername, std::move(DbPassword),
                                  connect_options.value};
  base::WipeString(&DbPassword);
  // The password is overwritten however this returns.
  struct WipePassword {
    std::string* password;
    ~WipePassword() { base::WipeString(password); }
  } wipe{&params.password};
  if (!connect_options.err.ok()) return {{}, kConnectionErrorLabel, connect_options.err};
  base::Result<std::unique_ptr<sqlserver::Database>> opened = driver->Open(params);
  if (!opened.err.ok()) return {{}, kConnectionErrorLabel, opened.err};
  std::unique_ptr<sqlserver::Database> db = std::move(opened.value);

  base::Result<std::optional<sqlserver::Parameter>> since =
      QueryParameter(ctx.env, ctx.workspace, Query, incremental_column, incremental_start);
  if (!since.err.ok()) return {{}, kQueryErrorLabel, since.err};
  base::Result<std::vector<sqlserver::ColumnDescription>> described =
      db->Describe(Query, since.value ? &*since.value : nullptr);
  db->Close();
  // The login happens at the first request, this one: a refused login is a
  // failed query step, as in a run.
  if (!described.err.ok()) return {{}, kQueryErrorLabel, described.err};
  return {std::move(described.value), nullptr, Error()};
}

}  // namespace defaultextract::mssql
