// The extraction run of harvester: the SQL Server credentials, one configured
// query, and its result written as outgoing/auto_file.<timestamp>.csv.
//
// The extract is written as auto_file.<timestamp>.csv.partial, flushed record
// by record, and renamed to its .csv name only once the rows have run out
// without an error. An extract cut short (an error from the server after some
// rows, a lost connection, a failed write, a crash) therefore keeps its .partial
// name, which courier passes over, and is never taken for a whole one.
#pragma once

#include <memory>
#include <string>

#include "cmdline/line_reader.h"
#include "defaultextract/default_extract.h"
#include "platform/env.h"
#include "sqlserver/client.h"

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

// The name an extract has while it is written.
inline constexpr char kPartialSuffix[] = ".partial";
// Ends the abort message of an extract cut short, after the file's path.
inline constexpr char kCutShortNote[] =
    " holds the rows read before the error and is not a complete extract";

// Further settings of the "database" object: the two time-outs in seconds.
inline constexpr char kLoginTimeoutKey[] = "loginTimeout";
inline constexpr char kQueryTimeoutKey[] = "queryTimeout";
// And the encryption settings: "require" (the default) or "request"; "yes"
// to accept any certificate; a PEM file of the site's own certificate
// authorities.
inline constexpr char kEncryptionKey[] = "encryption";
inline constexpr char kTrustServerCertificateKey[] = "trustServerCertificate";
inline constexpr char kCaFileKey[] = "caFile";

// The run record: one per process, built once and used for one run.
struct mssqlExtractor {
  std::unique_ptr<defaultextract::DefaultExtract> DefaultExtract;
  std::string DbName;  // kept; the connection does not use it
  std::string DbIp;
  std::string DbInstance;
  std::string DbUsername;
  std::string DbPassword;
  std::string Query;
  // The time-out settings as configured; empty for the defaults.
  std::string login_timeout;
  std::string query_timeout;
  // The encryption settings as configured; empty for the defaults.
  std::string encryption;
  std::string trust_server_certificate;
  std::string ca_file;
  // Opens the database handle; must outlive the record.
  sqlserver::Driver* driver = nullptr;

  // Runs the query and writes its result. Returns true when the extract was
  // written to the end and renamed to its .csv name; false when a step failed
  // and was recorded in the "read_errors" table (written under
  // logs/<timestamp>). Ends the process through FatalErr when the column
  // names or a row's values cannot be read, and when the rows end because of
  // an error: then the message names the .partial file, which keeps every row
  // read before.
  bool ExtractFiles();
};

// Loads the configuration (ending the process when it is missing or
// malformed), asks for the user name when the configuration gives none,
// reads the password without echo (falling back to fallbackPassword, after
// "Error occurred.", when the console cannot be read that way), and builds
// the extraction context, which opens or creates the crosswalk.
// console reads the operator's lines from standard input; env and driver
// must outlive the record.
std::unique_ptr<mssqlExtractor> NewExtractor(const std::string& configFileName, platform::Env* env,
                                             cmdline::LineReader* console,
                                             sqlserver::Driver* driver);

}  // namespace defaultextract::mssql
