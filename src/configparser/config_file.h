// The configuration file: one JSON object, loaded once at start.
//
// Members are matched to the keys below without regard to letter case (when
// two members match one key, the later one wins); other members are ignored.
// Entry names inside the object-valued members are taken exactly. null leaves
// the empty value. Every member of a known key is type-checked, including
// questionnaireColumnMaps, which no program uses.
//
// Beside the record's fixed fields, maxPostsInFlight (a whole number from 1
// to kMaxPostsInFlightLimit) sets how many posts courier keeps in flight at
// once; absent or null, it is kDefaultMaxPostsInFlight. responseTimeoutSeconds
// (a whole number from 1 to kMaxResponseTimeoutSeconds) limits how long one
// post may take; absent or null, it is 0, not set. retry (RetryConfig) and
// skipAcceptedRows (true or false) are off when absent or null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/env.h"

namespace configparser {

using StringMap = std::map<std::string, std::string>;

inline constexpr int64_t kDefaultMaxPostsInFlight = 4;
inline constexpr int64_t kMaxPostsInFlightLimit = 1000;
inline constexpr int64_t kMaxResponseTimeoutSeconds = 86400;
inline constexpr int64_t kDefaultRetryAttempts = 3;
inline constexpr int64_t kMaxRetryAttempts = 20;
inline constexpr int64_t kDefaultRetryMaxDelaySeconds = 60;
inline constexpr int64_t kMaxRetryDelaySeconds = 3600;

// "retry": how often a post goes again when the service certainly did not
// take it. attempts counts every try; 1, the value when "retry" is absent
// or null, never tries again. Within the object, an absent member takes
// kDefaultRetryAttempts or kDefaultRetryMaxDelaySeconds.
struct RetryConfig {
  int64_t attempts = 1;
  int64_t max_delay_seconds = kDefaultRetryMaxDelaySeconds;
};

struct ConfigFile {
  std::string Endpoint;
  std::string Token;
  StringMap RequestHeaders;
  int64_t DaysToKeepFiles = 0;
  StringMap Database;
  StringMap Csv;
  StringMap MultiSelectSeparator;
  StringMap ColumnMaps;
  StringMap QuestionnaireColumnMaps;
  int64_t max_posts_in_flight = kDefaultMaxPostsInFlight;
  // 0 when the configuration does not set it.
  int64_t response_timeout_seconds = 0;
  RetryConfig retry;
  bool skip_accepted_rows = false;
};

// Reading a key that a map lacks yields the empty string.
std::string Lookup(const StringMap& map, const std::string& key);

// What courier's runs are configured with, typed once from the loaded file.
struct ExportSettings {
  std::string endpoint;
  // The configured request headers, with Authorization and Accept set.
  StringMap headers;
  int64_t days_to_keep_files = 0;
  StringMap column_maps;
  // csv.delimiter; its first character separates the fields of the files
  // read. Not validated: an unusable one makes every read fail.
  std::string delimiter;
  // multiSelectSeparator.delimiter; joins repeated columns.
  std::string multi_select_separator;
  int64_t max_posts_in_flight = kDefaultMaxPostsInFlight;
  // 0 when the configuration does not set it.
  int64_t response_timeout_seconds = 0;
  RetryConfig retry;
  // Whether the rows of a file that the service accepted are recorded and
  // passed over by later runs until the file is archived (skipAcceptedRows).
  bool skip_accepted_rows = false;
};

// The entries of the "database" object that harvester reads, by these names;
// an absent entry reads as the empty string. None is checked here: the
// connection step checks and reports the settings it cannot use.
inline constexpr char kUsernameKey[] = "username";
inline constexpr char kDatabaseNameKey[] = "name";
inline constexpr char kServerKey[] = "ip";
inline constexpr char kInstanceKey[] = "instance";
inline constexpr char kQueryKey[] = "query";
inline constexpr char kFallbackPasswordKey[] = "fallbackPassword";
inline constexpr char kLoginTimeoutKey[] = "loginTimeout";
inline constexpr char kQueryTimeoutKey[] = "queryTimeout";
inline constexpr char kEncryptionKey[] = "encryption";
inline constexpr char kTrustServerCertificateKey[] = "trustServerCertificate";
inline constexpr char kCaFileKey[] = "caFile";
// Incremental extraction, off when incrementalColumn is absent or empty:
// the result column whose largest value is saved after a complete extract
// and passed to the next run's query as @since, and the value @since takes
// while none is saved.
inline constexpr char kIncrementalColumnKey[] = "incrementalColumn";
inline constexpr char kIncrementalStartKey[] = "incrementalStart";

struct DatabaseSettings {
  std::string username;
  std::string name;  // kept; the connection does not use it
  std::string ip;
  std::string instance;
  std::string query;
  // The password to use when none can be read from the console.
  std::string fallback_password;
  std::string login_timeout;
  std::string query_timeout;
  std::string encryption;
  std::string trust_server_certificate;
  std::string ca_file;
  std::string incremental_column;
  std::string incremental_start;
};

ExportSettings ExportSettingsOf(const ConfigFile& config);
DatabaseSettings DatabaseSettingsOf(const ConfigFile& config);

// Parses the text of a configuration file and completes RequestHeaders
// ("Authorization" = "Bearer " + Token, "Accept" = "application/json").
// A text that is not JSON of the right shape (a leading byte-order mark
// included) is an error; no partly filled record is returned.
base::Result<ConfigFile> ParseConfigFile(std::string_view text);

// Loads the named configuration file, read through env. Returns only on
// success: every failure ends the process through FatalErr.
ConfigFile NewConfigFile(platform::Env* env, const std::filesystem::path& fileName);

}  // namespace configparser
