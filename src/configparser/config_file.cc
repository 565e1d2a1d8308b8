#include "configparser/config_file.h"

#include <array>
#include <string>
#include <utility>

#include "loghelper/loghelper.h"
#include "textformat/json_reader.h"

namespace configparser {
namespace {

// The JSON keys of the fields, in the order of Field.
constexpr std::array<std::string_view, 13> kKeys = {
    "endpoint",
    "token",
    "requestHeaders",
    "daysToKeepFiles",
    "database",
    "csv",
    "multiSelectSeparator",
    "columnMaps",
    "questionnaireColumnMaps",
    "maxPostsInFlight",
    "responseTimeoutSeconds",
    "retry",
    "skipAcceptedRows",
};

// The members of "retry", in the order of RetryField.
constexpr std::array<std::string_view, 2> kRetryKeys = {"attempts", "maxDelaySeconds"};
enum RetryField { kAttempts, kMaxDelaySeconds };

enum Field {
  kEndpoint,
  kToken,
  kRequestHeaders,
  kDaysToKeepFiles,
  kDatabase,
  kCsv,
  kMultiSelectSeparator,
  kColumnMaps,
  kQuestionnaireColumnMaps,
  kMaxPostsInFlight,
  kResponseTimeoutSeconds,
  kRetry,
  kSkipAcceptedRows,
};

// Stores what a JSON getter gave, unless it failed.
template <typename T>
base::Error Store(base::Result<T> got, T* out) {
  if (!got.err.ok()) return got.err;
  *out = std::move(got.value);
  return {};
}

// An object adds its entries to the map, replacing entries of the same name,
// so that two members naming one field ("csv" and "CSV") merge entry by
// entry with the later winning, as decoding both into one record does. null
// empties the map.
base::Error ReadMap(const textformat::JsonValue& value, StringMap* out) {
  if (value.Type() == textformat::JsonType::kNull) {
    out->clear();
    return {};
  }
  return value.GetStringMap(out);
}

// A whole number from 1 to limit, counting what; null gives if_null.
base::Error ReadWholeNumber(const textformat::JsonValue& value, std::string_view what,
                            int64_t limit, int64_t if_null, int64_t* out) {
  if (value.Type() == textformat::JsonType::kNull) {
    *out = if_null;
    return {};
  }
  auto n = value.GetInt64();
  if (!n.err.ok()) return n.err;
  if (n.value < 1 || n.value > limit) {
    return base::Error("expected a whole number of " + std::string(what) + " from 1 to " +
                           std::to_string(limit) + ", not " + std::to_string(n.value),
                       base::ErrorKind::kInvalidArgument);
  }
  *out = n.value;
  return {};
}

// err, said of the member name.
base::Error OfMember(std::string_view name, const base::Error& err) {
  if (err.ok()) return {};
  return base::Error("member " + std::string(name) + ": " + err.message(), err.kind());
}

// "retry": an object of attempts and maxDelaySeconds, each optional; null
// is no retry. A member it does not know is refused, so that a misspelt one
// never leaves the defaults in force unseen.
base::Error ReadRetry(const textformat::JsonValue& value, RetryConfig* out) {
  if (value.Type() == textformat::JsonType::kNull) {
    *out = RetryConfig{};
    return {};
  }
  if (value.Type() != textformat::JsonType::kObject) {
    return base::Error("expected an object such as {\"attempts\": 3, \"maxDelaySeconds\": 60}",
                       base::ErrorKind::kInvalidArgument);
  }
  RetryConfig retry{.attempts = kDefaultRetryAttempts,
                    .max_delay_seconds = kDefaultRetryMaxDelaySeconds};
  base::Error err = value.ReadMembers(
      [&retry](std::string_view name, textformat::JsonValue& member) -> base::Error {
        const int field = textformat::MatchMember(name, kRetryKeys);
        base::Error member_err;
        switch (field) {
          case kAttempts:
            member_err = ReadWholeNumber(member, "tries", kMaxRetryAttempts, kDefaultRetryAttempts,
                                         &retry.attempts);
            break;
          case kMaxDelaySeconds:
            member_err = ReadWholeNumber(member, "seconds", kMaxRetryDelaySeconds,
                                         kDefaultRetryMaxDelaySeconds, &retry.max_delay_seconds);
            break;
          default:
            member_err = base::Error("unknown member; expected attempts or maxDelaySeconds",
                                     base::ErrorKind::kInvalidArgument);
        }
        return OfMember(name, member_err);
      });
  if (!err.ok()) return err;
  *out = retry;
  return {};
}

// Fills the field from value. Of two members naming one string or number
// field the later wins; maps merge (ReadMap); null stores the empty value.
base::Error ReadField(Field field, const textformat::JsonValue& value, ConfigFile* cfg) {
  switch (field) {
    case kEndpoint:
      return Store(value.GetString(), &cfg->Endpoint);
    case kToken:
      return Store(value.GetString(), &cfg->Token);
    case kRequestHeaders:
      return ReadMap(value, &cfg->RequestHeaders);
    case kDaysToKeepFiles:
      return Store(value.GetInt64(), &cfg->DaysToKeepFiles);
    case kDatabase:
      return ReadMap(value, &cfg->Database);
    case kCsv:
      return ReadMap(value, &cfg->Csv);
    case kMultiSelectSeparator:
      return ReadMap(value, &cfg->MultiSelectSeparator);
    case kColumnMaps:
      return ReadMap(value, &cfg->ColumnMaps);
    case kQuestionnaireColumnMaps:
      return ReadMap(value, &cfg->QuestionnaireColumnMaps);
    case kMaxPostsInFlight:
      return ReadWholeNumber(value, "posts", kMaxPostsInFlightLimit, kDefaultMaxPostsInFlight,
                             &cfg->max_posts_in_flight);
    case kResponseTimeoutSeconds:
      return ReadWholeNumber(value, "seconds", kMaxResponseTimeoutSeconds, 0,
                             &cfg->response_timeout_seconds);
    case kRetry:
      return ReadRetry(value, &cfg->retry);
    case kSkipAcceptedRows:
      return Store(value.GetBool(), &cfg->skip_accepted_rows);
  }
  return {};
}

}  // namespace

std::string Lookup(const StringMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

ExportSettings ExportSettingsOf(const ConfigFile& config) {
  return {.endpoint = config.Endpoint,
          .headers = config.RequestHeaders,
          .days_to_keep_files = config.DaysToKeepFiles,
          .column_maps = config.ColumnMaps,
          .delimiter = Lookup(config.Csv, "delimiter"),
          .multi_select_separator = Lookup(config.MultiSelectSeparator, "delimiter"),
          .max_posts_in_flight = config.max_posts_in_flight,
          .response_timeout_seconds = config.response_timeout_seconds,
          .retry = config.retry,
          .skip_accepted_rows = config.skip_accepted_rows};
}

DatabaseSettings DatabaseSettingsOf(const ConfigFile& config) {
  const StringMap& db = config.Database;
  return {.username = Lookup(db, kUsernameKey),
          .name = Lookup(db, kDatabaseNameKey),
          .ip = Lookup(db, kServerKey),
          .instance = Lookup(db, kInstanceKey),
          .query = Lookup(db, kQueryKey),
          .fallback_password = Lookup(db, kFallbackPasswordKey),
          .login_timeout = Lookup(db, kLoginTimeoutKey),
          .query_timeout = Lookup(db, kQueryTimeoutKey),
          .encryption = Lookup(db, kEncryptionKey),
          .trust_server_certificate = Lookup(db, kTrustServerCertificateKey),
          .ca_file = Lookup(db, kCaFileKey),
          .incremental_column = Lookup(db, kIncrementalColumnKey),
          .incremental_start = Lookup(db, kIncrementalStartKey)};
}

base::Result<ConfigFile> ParseConfigFile(std::string_view text) {
  ConfigFile cfg;
  base::Error err = textformat::ReadJsonObject(
      text, [&cfg](std::string_view name, textformat::JsonValue& value) -> base::Error {
        const int field = textformat::MatchMember(name, kKeys);
        if (field < 0) return {};
        return OfMember(name, ReadField(static_cast<Field>(field), value, &cfg));
      });
  if (!err.ok()) return {{}, std::move(err)};
  cfg.RequestHeaders["Authorization"] = "Bearer " + cfg.Token;
  cfg.RequestHeaders["Accept"] = "application/json";
  return {std::move(cfg), {}};
}

ConfigFile NewConfigFile(platform::Env* env, const std::filesystem::path& fileName) {
  auto text = env->ReadFile(fileName);
  loghelper::FatalErr(text.err);
  auto cfg = ParseConfigFile(text.value);
  if (!cfg.err.ok()) {
    loghelper::FatalErr(
        base::Error("parse " + fileName.string() + ": " + cfg.err.message(), cfg.err.kind()));
  }
  return std::move(cfg.value);
}

}  // namespace configparser
