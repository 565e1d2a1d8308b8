// The extraction run of harvester: the SQL Server credentials, one configured
// query, and its result written as outgoing/auto_file.<timestamp>.csv.
//
// The extract is written as auto_file.<timestamp>.csv.partial, flushed record
// by record, and renamed to its .csv name only once the rows have run out
// without an error. An extract cut short (an error from the server after some
// rows, a lost connection, a failed write, a crash) therefore keeps its .partial
// name, which courier passes over, and is never taken for a whole one.
//
// The run's second is its own (DefaultExtract::ClaimRunTimestamp): two runs
// started in one second, of harvester or of courier, never share a log
// directory, and an extract never takes the name of another, nor is it
// renamed over any file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmdline/console.h"
#include "cmdline/line_reader.h"
#include "configparser/config_file.h"
#include "defaultextract/default_extract.h"
#include "loghelper/loghelper.h"
#include "platform/env.h"
#include "sqlserver/client.h"
#include "workspace/workspace.h"

namespace defaultextract::mssql {

// The credentials dialogue.
inline constexpr char kUsernamePrompt[] = "Enter username: ";
inline constexpr char kPasswordPrompt[] =
    "Enter Password (typing won't be displayed to keep the password secret): ";
inline constexpr char kPasswordReadFailed[] = "Error occurred.";

// Labels of the rows of the "read_errors" table, one per failed step.
inline constexpr char kConnectionErrorLabel[] = "Database connection error";
inline constexpr char kQueryErrorLabel[] = "Query error";
inline constexpr char kFileCreateErrorLabel[] = "File create error";
// Writing, flushing or closing the extract failed: it stays .partial.
inline constexpr char kFileWriteErrorLabel[] = "File write error";

// The saved value of an incremental extraction could not be saved after a
// complete extract (which stays in outgoing).
inline constexpr char kIncrementalSaveErrorLabel[] = "Incremental save error";

// Ends the message of an extract cut short, after the file's path.
inline constexpr char kCutShortNote[] =
    " holds the rows read before the error and is not a complete extract";

// What an incremental run did: the column it followed, the value @since
// had, and the value the next run starts from (the same when no row came).
struct IncrementalOutcome {
  std::string column;
  std::string started_from;
  std::string next_from;
};

// The console line that tells it, after the figures of a complete extract.
std::string IncrementalOutcomeLine(const IncrementalOutcome& outcome);

// What DescribeColumns gives: the columns of the query's result, or the step
// that failed (kConnectionErrorLabel, kQueryErrorLabel) and its error.
struct DescribedColumns {
  std::vector<sqlserver::ColumnDescription> columns;
  const char* failed_step = nullptr;
  base::Error err;
};

// The run record: one per process, built once and used for one run.
struct mssqlExtractor {
  std::unique_ptr<defaultextract::DefaultExtract> DefaultExtract;
  std::string DbName;  // kept; the connection does not use it
  std::string DbIp;
  std::string DbInstance;
  std::string DbUsername;
  std::string DbPassword;
  std::string Query;
  // The configuration's columnMaps, by which courier renames the header of
  // every file it reads.
  configparser::StringMap column_maps;
  // How to connect (ParseConnectOptions), or why the settings cannot be
  // used: the run then fails at its connection step.
  base::Result<sqlserver::ConnectOptions> connect_options;
  // Opens the database handle; must outlive the record.
  sqlserver::Driver* driver = nullptr;
  // Incremental extraction (incremental.h), off when incremental_column is
  // empty: the result column to follow, and the value @since takes while
  // none is saved.
  std::string incremental_column;
  std::string incremental_start;
  // The data rows that ExtractFiles wrote.
  uint64_t rows_extracted = 0;
  // Set by an incremental run that completed its extract.
  std::optional<IncrementalOutcome> incremental_outcome;

  // Runs the query and writes its result, showing its progress on a
  // terminal (cmdline::ProgressLine), cleared before it returns. The value is true when the
  // extract was written to the end and renamed to its .csv name, false when
  // a step failed and was recorded in the "read_errors" table (written under
  // logs/<timestamp>).
  //
  // With incremental_column set the query runs with @since (the saved
  // value, or incremental_start while none is saved) as a parameter, and
  // once the extract has its .csv name the column's largest value in it is
  // saved for the next run (SaveSinceState). Settings that cannot work (no
  // @since in the query, incremental_start alone, nothing to start from, a
  // saved value of another column, a damaged file, a column that the result
  // lacks or whose type cannot be followed) fail the query step; a value
  // that cannot be saved fails the run as kIncrementalSaveErrorLabel. A
  // failed or cut-short run leaves the saved value as it was.
  //
  // An error means the run cannot be reported as either, and the caller
  // ends the process with it (FatalErr): the column names could not be read
  // (no file exists then); a row's values could not be read or the rows
  // ended because of an error (the message then names the .partial file,
  // which keeps every row read before; the database handle is closed); or
  // the log directory or a log file could not be written. Only a failed step
  // leaves a log directory.
  [[nodiscard]] base::Result<bool> ExtractFiles();

  // Connects and logs in as ExtractFiles does, with the same settings, and
  // asks the server for the columns of the query's result without any row
  // (sqlserver::Database::Describe): with @since as ExtractFiles gives it
  // when incremental extraction is on, after the same checks of its
  // settings. Writes nothing: no extract, no log, no saved value, no claim
  // of a second. The password is overwritten as ExtractFiles overwrites it.
  [[nodiscard]] DescribedColumns DescribeColumns();
};

// The time-out and encryption settings of the "database" object; empty ones
// take their defaults. The error (ErrorKind::kInvalidArgument) names the
// first setting that cannot be used, checked in the order login time-out,
// query time-out, encryption, trustServerCertificate.
base::Result<sqlserver::ConnectOptions> ParseConnectOptions(
    const configparser::DatabaseSettings& database);

// Reads the password of a run that nobody attends from the first line of
// the file at path (its line end, LF or CRLF, removed; nothing else
// trimmed). Refuses, with a message naming path and never the content, a
// file that is missing, a directory, anything else that is not a regular
// file (a FIFO, a device: never opened, since opening or reading one may wait
// for ever), empty, or one whose first line is empty, and on POSIX one that
// its group or others may read (bits 077), as ssh refuses a private key that
// others may read.
base::Result<std::string> ReadPasswordFile(platform::Env* env, const std::filesystem::path& path);

// What NewExtractor gives: the record, or what stops the start-up, for
// loghelper::EndOnError. Its source is kRun when the credentials of a run
// with a password file cannot be had: the file is refused
// (ReadPasswordFile), or the configuration names no user name, which nobody
// can be asked for (nothing else has been done then); kCrosswalk when the
// crosswalk could not be opened or created.
// What NewExtractor builds the record for: a run, whose start opens the
// crosswalk (creating it on a new site) as every start of either program
// does, or a check of the query's columns, which leaves lookup alone (the
// record then holds no crosswalk).
enum class Purpose { kRun, kCheck };

struct NewExtractorResult {
  std::unique_ptr<mssqlExtractor> value;
  loghelper::StopError err;
};

// Loads the configuration (ending the process when it is missing or
// malformed), then takes the credentials. Without password_file: asks for
// the user name on console when the configuration gives none and reads it
// from input, reads the password without echo through env (falling back to
// fallbackPassword, after "Error occurred.", when the console cannot be read
// that way). With a password_file: reads the password from it
// (ReadPasswordFile), prints nothing and reads nothing from input. Then
// parses the connection settings, and builds the extraction context on
// workspace, which opens or creates the crosswalk for a run. env and driver
// must outlive the record.
NewExtractorResult NewExtractor(const std::string& configFileName, platform::Env* env,
                                const workspace::Workspace& workspace, cmdline::Console* console,
                                cmdline::LineReader* input, sqlserver::Driver* driver,
                                const std::optional<std::filesystem::path>& password_file = {},
                                Purpose purpose = Purpose::kRun);

}  // namespace defaultextract::mssql
