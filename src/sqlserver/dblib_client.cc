#include "sqlserver/dblib_client.h"

// clang-format off
#include <sybfront.h>
#include <sybdb.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/wipe.h"
#include "platform/tcp_exchange.h"
#include "platform/trusted_roots.h"
#include "sqlserver/freetds_conf.h"
#include "sqlserver/prelogin.h"
#include "sqlserver/server_address.h"
#include "sqlserver/value_text.h"
#include "textformat/hex.h"

namespace sqlserver {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Type codes that sybdb.h does not name.
constexpr int kSybUniqueIdentifier = 36;
constexpr int kSybMsXml = 241;
constexpr int kSybVariant = 98;
constexpr int kSybMsUdt = 240;

// The session setting under which the server describes a query's result
// instead of running it, and its end.
constexpr char kFormatOnlyOn[] = "SET FMTONLY ON";
constexpr char kFormatOnlyOff[] = "SET FMTONLY OFF";

// db-lib's environment variables that would override the program's settings.
constexpr const char* kOverridingVariables[] = {"TDSVER", "TDSPORT", "TDSHOST"};

// db-lib's errors after which the connection is gone.
constexpr int kConnectionLost[] = {SYBETIME, SYBESEOF, SYBEREAD};

// The most messages one error text carries; the rest are dropped.
constexpr size_t kMaxMessages = 8;

// What db-lib reported during the current call. Its handlers receive no
// context of the program's, and the DBPROCESS they are given dies with a
// failed dbopen, so the report is kept here, one for the process: the
// harvester makes one call at a time.
struct Report {
  std::vector<std::string> texts;  // in the order received, without repeats
  std::vector<int> db_errors;      // db-lib's error numbers, in the order received
  bool server_error = false;       // a server message of severity above 10

  void Clear() {
    texts.clear();
    db_errors.clear();
    server_error = false;
  }
  // True when db-lib said no more than "Adaptive Server connection failed":
  // so it does when the server offers no encryption that was required, and
  // when the TLS handshake fails, the certificate check included.
  bool OnlyConnectionFailed() const {
    return !server_error && db_errors.size() == 1 && db_errors[0] == SYBEFCON;
  }
  void Add(std::string text) {
    if (texts.size() >= kMaxMessages) return;
    for (const std::string& t : texts) {
      if (t == text) return;
    }
    texts.push_back(std::move(text));
  }
  // The texts joined, or fallback when nothing was reported.
  Error ToError(std::string_view fallback) const {
    if (texts.empty()) return Error(std::string(fallback), base::ErrorKind::kIO);
    std::string joined;
    for (const std::string& t : texts) {
      if (!joined.empty()) joined += "; ";
      joined += t;
    }
    return Error(std::move(joined), base::ErrorKind::kIO);
  }
};

Report& CurrentReport() {
  static Report* report = new Report;
  return *report;
}

// db-lib's own errors. Every error is answered with INT_CANCEL: any other
// answer (but INT_TIMEOUT for a time-out) makes db-lib end the process.
int HandleError(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  // "General SQL Server error: Check messages from the SQL Server": the
  // server's message itself reaches HandleMessage.
  if (dberr == SYBESMSG) return INT_CANCEL;
  Report& report = CurrentReport();
  const bool connection_lost =
      std::find_first_of(report.db_errors.begin(), report.db_errors.end(),
                         std::begin(kConnectionLost),
                         std::end(kConnectionLost)) != report.db_errors.end();
  report.db_errors.push_back(dberr);
  // Once the connection is gone, what db-lib tries next on it fails too
  // (sending a cancel fails at once where the system says so, as Windows
  // does): only an echo of the loss.
  if (connection_lost && (dberr == SYBEWRIT || dberr == SYBEDDNE)) return INT_CANCEL;
  std::string text = dberrstr != nullptr ? dberrstr : "db-lib error " + std::to_string(dberr);
  // After a time-out the system's error is whatever the waiting left behind
  // ("Operation now in progress" of a connect still pending), not a cause.
  // Otherwise db-lib words it with the C library's strerror, which on
  // Windows knows no Winsock error.
  if (dberr != SYBETIME && oserr > 0 && oserrstr != nullptr) {
    text += ": ";
    text += platform::SocketErrorText(oserr);
  }
  report.Add(std::move(text));
  return INT_CANCEL;
}

// The server's messages. Severity 10 and below is information ("Changed
// database context to ..."); above it, an error, which is the only sign of
// an error that ends the rows part-way.
int HandleMessage(DBPROCESS*, DBINT, int, int severity, char* msgtext, char*, char*, int) {
  if (severity <= 10) return 0;
  Report& report = CurrentReport();
  report.server_error = true;
  report.Add(msgtext != nullptr ? msgtext : "server error");
  return 0;
}

// How a column's values are turned into text.
enum class Kind {
  kText,
  kBytes,
  kInteger,  // by length: tinyint (unsigned), smallint, int, bigint
  kBit,
  kFloat,  // by length: real or float
  kNumeric,
  kMoney,     // by length: smallmoney or money
  kDateTime,  // by length: smalldatetime or datetime
  kDateTimeAll,
};

bool KindOf(int type, Kind* kind) {
  switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case kSybMsXml:
      *kind = Kind::kText;
      return true;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kSybUniqueIdentifier:
      *kind = Kind::kBytes;
      return true;
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
    case SYBINTN:
      *kind = Kind::kInteger;
      return true;
    case SYBBIT:
    case SYBBITN:
      *kind = Kind::kBit;
      return true;
    case SYBREAL:
    case SYBFLT8:
    case SYBFLTN:
      *kind = Kind::kFloat;
      return true;
    case SYBDECIMAL:
    case SYBNUMERIC:
      *kind = Kind::kNumeric;
      return true;
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN:
      *kind = Kind::kMoney;
      return true;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
      *kind = Kind::kDateTime;
      return true;
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
    case SYBMSDATETIMEOFFSET:
      *kind = Kind::kDateTimeAll;
      return true;
    default:
      return false;
  }
}

// The type in which values of a column of this db-lib type go back as a
// parameter. text, ntext and xml (which db-lib reports alike) cannot be
// compared in SQL, so they have none.
ParameterType ParameterTypeOf(int type) {
  switch (type) {
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBNVARCHAR:
      return ParameterType::kNvarchar;
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
    case SYBINTN:
      return ParameterType::kBigint;
    case SYBDATETIME:
    case SYBDATETIME4:
    case SYBDATETIMN:
      return ParameterType::kDatetime;
    case SYBMSDATE:
    case SYBMSTIME:
    case SYBMSDATETIME2:
      return ParameterType::kDatetime2;
    case SYBMSDATETIMEOFFSET:
      return ParameterType::kDatetimeOffset;
    default:
      return ParameterType::kNone;
  }
}

// The declaration of a parameter of this type, as sp_executesql takes it.
std::string Declaration(const Parameter& parameter) {
  const char* type = "nvarchar(max)";
  switch (parameter.type) {
    case ParameterType::kBigint:
      type = "bigint";
      break;
    case ParameterType::kDatetime:
      type = "datetime";
      break;
    case ParameterType::kDatetime2:
      type = "datetime2(7)";
      break;
    case ParameterType::kDatetimeOffset:
      type = "datetimeoffset(7)";
      break;
    case ParameterType::kNvarchar:
    case ParameterType::kNone:
      break;
  }
  return parameter.name + " " + type;
}

// A parameter's value as db-lib sends it: its type code and its bytes.
struct NativeValue {
  int type = SYBNTEXT;
  DBINT length = 0;  // -1 for a fixed-length type
  DBBIGINT bigint = 0;
  DBDATETIME datetime{};
  DBDATETIMEALL datetime_all{};
  std::string text;

  BYTE* Data() {
    switch (type) {
      case SYBINT8:
        return reinterpret_cast<BYTE*>(&bigint);
      case SYBDATETIME:
        return reinterpret_cast<BYTE*>(&datetime);
      case SYBMSDATETIME2:
      case SYBMSDATETIMEOFFSET:
        return reinterpret_cast<BYTE*>(&datetime_all);
      default:
        return reinterpret_cast<BYTE*>(text.data());
    }
  }
};

constexpr int64_t kTicks100nsPerDay = int64_t{86400} * 10000000;

Result<NativeValue> NativeValueOf(const Parameter& parameter) {
  NativeValue native;
  auto refused = [&](const char* what) -> Result<NativeValue> {
    return {{},
            Error("the value \"" + parameter.value + "\" of " + parameter.name + " is not " + what,
                  base::ErrorKind::kInvalidArgument)};
  };
  DateTimeParts parts;
  switch (parameter.type) {
    case ParameterType::kBigint:
      if (!ParseInteger(parameter.value, &native.bigint)) return refused("an integer");
      native.type = SYBINT8;
      native.length = -1;
      return {native, Error()};
    case ParameterType::kDatetime: {
      if (!ParseDateTimeText(parameter.value, &parts)) return refused("a date and time");
      // 1/300 s ticks, rounded as SQL Server rounds; the text came from
      // such ticks, so the tick comes back exactly.
      int64_t days = parts.days_since_1900;
      int64_t ticks = static_cast<int64_t>((parts.time_100ns * 3 + 50000) / 100000);
      if (ticks >= int64_t{300} * 86400) {
        ticks -= int64_t{300} * 86400;
        ++days;
      }
      if (days < -53690 || days > 2958463) return refused("a datetime (1753 to 9999)");
      native.datetime.dtdays = static_cast<DBINT>(days);
      native.datetime.dttime = static_cast<DBINT>(ticks);
      native.type = SYBDATETIME;
      native.length = -1;
      return {native, Error()};
    }
    case ParameterType::kDatetime2:
    case ParameterType::kDatetimeOffset: {
      if (!ParseDateTimeText(parameter.value, &parts)) return refused("a date and time");
      native.datetime_all.time = parts.time_100ns % static_cast<uint64_t>(kTicks100nsPerDay);
      native.datetime_all.date = parts.days_since_1900;
      native.datetime_all.offset = parts.offset_minutes;
      native.datetime_all.time_prec = 7;
      native.datetime_all.has_time = 1;
      native.datetime_all.has_date = 1;
      const bool with_offset = parameter.type == ParameterType::kDatetimeOffset;
      native.datetime_all.has_offset = with_offset ? 1 : 0;
      native.type = with_offset ? SYBMSDATETIMEOFFSET : SYBMSDATETIME2;
      native.length = static_cast<DBINT>(sizeof(DBDATETIMEALL));
      return {native, Error()};
    }
    case ParameterType::kNvarchar:
    case ParameterType::kNone:
      break;
  }
  // nvarchar(max), converted from UTF-8 by db-lib. An empty text would go
  // as NULL, which nothing is above.
  if (parameter.value.empty()) return refused("a text that is not empty");
  if (parameter.value.find('\0') != std::string::npos) return refused("a text without NUL");
  native.text = parameter.value;
  native.type = SYBNTEXT;
  native.length = static_cast<DBINT>(native.text.size());
  return {native, Error()};
}

// The name of a type that KindOf refuses, as SQL Server calls it.
std::string UnwrittenTypeName(int type) {
  if (type == kSybVariant) return "sql_variant";
  if (type == kSybMsUdt) return "geography, geometry, hierarchyid or user-defined (CLR)";
  return std::to_string(type);
}

struct Column {
  Kind kind = Kind::kText;
  bool nullable = true;  // decides how a real is written
  ParameterType parameter_type = ParameterType::kNone;
};

template <typename T>
T Load(const BYTE* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

// Writes one non-NULL value's text into *out; false when its length does not
// fit its column's type.
bool Render(const Column& col, const BYTE* data, size_t len, std::string* out) {
  switch (col.kind) {
    case Kind::kText:
    case Kind::kBytes:
      out->assign(reinterpret_cast<const char*>(data), len);
      return true;
    case Kind::kInteger:
      switch (len) {
        case 1:
          FormatInteger(data[0], out);
          return true;
        case 2:
          FormatInteger(Load<int16_t>(data), out);
          return true;
        case 4:
          FormatInteger(Load<int32_t>(data), out);
          return true;
        case 8:
          FormatInteger(Load<int64_t>(data), out);
          return true;
      }
      return false;
    case Kind::kBit:
      if (len != 1) return false;
      FormatBit(data[0] != 0, out);
      return true;
    case Kind::kFloat:
      if (len == 8) {
        FormatDouble(Load<double>(data), out);
      } else if (len == 4) {
        const float f = Load<float>(data);
        if (col.nullable) {
          FormatDouble(f, out);
        } else {
          FormatReal(f, out);
        }
      } else {
        return false;
      }
      return true;
    case Kind::kNumeric: {
      if (len < sizeof(DBNUMERIC)) return false;
      const auto num = Load<DBNUMERIC>(data);
      const int bytes = NumericMagnitudeBytes(num.precision);
      FormatNumeric(num.array[0] != 0, std::span<const uint8_t>(num.array + 1, bytes), num.scale,
                    out);
      return true;
    }
    case Kind::kMoney:
      if (len == 8) {
        const auto m = Load<DBMONEY>(data);
        const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(m.mnyhigh)) << 32) |
                              static_cast<uint32_t>(m.mnylow);
        FormatMoney(static_cast<int64_t>(bits), out);
      } else if (len == 4) {
        FormatMoney(Load<DBMONEY4>(data).mny4, out);
      } else {
        return false;
      }
      return true;
    case Kind::kDateTime:
      if (len == 8) {
        const auto d = Load<DBDATETIME>(data);
        FormatDateTime(d.dtdays, d.dttime, out);
      } else if (len == 4) {
        const auto d = Load<DBDATETIME4>(data);
        FormatSmallDateTime(d.days, d.minutes, out);
      } else {
        return false;
      }
      return true;
    case Kind::kDateTimeAll: {
      if (len < sizeof(DBDATETIMEALL)) return false;
      const auto d = Load<DBDATETIMEALL>(data);
      DateTimeParts parts;
      parts.days_since_1900 = d.date;
      parts.time_100ns = d.time;
      parts.offset_minutes = d.offset;
      parts.has_date = d.has_date != 0;
      parts.has_time = d.has_time != 0;
      parts.has_offset = d.has_offset != 0;
      FormatDateTimeParts(parts, out);
      return true;
    }
  }
  return false;
}

// While db-lib waits for the server it polls its socket a second at a time,
// and after each silent second asks the DBPROCESS's interrupt check whether
// to stop waiting (dbsetinterrupt; FreeTDS installs its poll for every
// db-lib connection, so the check changes neither the timing nor the query
// time-out, which db-lib counts in those seconds). The check of DbLibRows
// calls the caller's function and never interrupts.
int CheckWhileWaiting(void* proc) {
  BYTE* rows = dbgetuserdata(static_cast<DBPROCESS*>(proc));
  if (rows != nullptr) (*reinterpret_cast<std::function<void()>*>(rows))();
  return FALSE;
}

// Never called, since the check never reports an interrupt; db-lib wants
// one beside the check.
int HandleInterrupt(void*) { return INT_CONTINUE; }

class DbLibRows final : public Rows {
 public:
  DbLibRows(DBPROCESS* proc, std::vector<std::string> names, std::vector<Column> columns)
      : proc_(proc), names_(std::move(names)), columns_(std::move(columns)) {}
  ~DbLibRows() override { Close(); }

  void WhileWaiting(std::function<void()> on_wait) override {
    on_wait_ = std::move(on_wait);
    if (closed_) return;
    if (on_wait_) {
      dbsetuserdata(proc_, reinterpret_cast<BYTE*>(&on_wait_));
      dbsetinterrupt(proc_, CheckWhileWaiting, HandleInterrupt);
    } else {
      StopCallingWhileWaiting();
    }
  }

  Result<std::vector<std::string>> Columns() override { return {names_, Error()}; }

  std::vector<ParameterType> ColumnParameterTypes() override {
    std::vector<ParameterType> types;
    types.reserve(columns_.size());
    for (const Column& col : columns_) types.push_back(col.parameter_type);
    return types;
  }

  Result<bool> Next(RowBuffer* row) override {
    if (done_ || closed_) return {false, Error()};
    Report& report = CurrentReport();
    for (;;) {
      const RETCODE rc = dbnextrow(proc_);
      if (rc == REG_ROW) break;
      if (rc == NO_MORE_ROWS) {
        // An error that ends the rows early does not show in the return
        // codes; only its message does, which may have come before the
        // first row (see Query).
        done_ = true;
        if (report.server_error || !report.db_errors.empty()) {
          return {false, report.ToError("the server reported an error")};
        }
        return {false, Error()};
      }
      if (rc == FAIL) {
        done_ = true;
        return {false, report.ToError("reading the rows failed")};
      }
      // Anything else is a row of a COMPUTE clause, not of the result.
    }
    const size_t n = columns_.size();
    row->values.resize(n);
    row->is_null.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const int c = static_cast<int>(i) + 1;
      const BYTE* data = dbdata(proc_, c);
      row->is_null[i] = data == nullptr;
      if (data == nullptr) {
        row->values[i].clear();
        continue;
      }
      const DBINT len = dbdatlen(proc_, c);
      if (len < 0 || !Render(columns_[i], data, static_cast<size_t>(len), &row->values[i])) {
        return {false, Error("column " + std::to_string(c) + " (" + names_[i] +
                                 "): unexpected value of " + std::to_string(len) + " bytes",
                             base::ErrorKind::kMalformed)};
      }
    }
    return {true, Error()};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    StopCallingWhileWaiting();
    // What the server still sends is dropped, so the connection could take
    // another query.
    if (!done_ && !dbdead(proc_)) dbcancel(proc_);
  }

 private:
  void StopCallingWhileWaiting() {
    dbsetinterrupt(proc_, nullptr, nullptr);
    dbsetuserdata(proc_, nullptr);
  }

  DBPROCESS* proc_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::function<void()> on_wait_;
  bool done_ = false;
  bool closed_ = false;
};

class DbLibDatabase final : public Database {
 public:
  // ca_pem: the content of params.options.ca_file, when it names one. The
  // password is copied once, here, and overwritten by the login.
  DbLibDatabase(platform::Env* env, const ConnectParams& params, ServerAddress address,
                std::string ca_pem)
      : env_(env), params_(params), address_(std::move(address)), ca_pem_(std::move(ca_pem)) {}
  ~DbLibDatabase() override {
    Close();
    base::WipeString(&params_.password);
  }

  Result<std::unique_ptr<Rows>> Query(const std::string& text) override {
    if (text.find('\0') != std::string::npos) {
      return {nullptr, Error("the query holds a NUL character", base::ErrorKind::kInvalidArgument)};
    }
    if (proc_ == nullptr) {
      if (Error err = Connect(); !err.ok()) return {nullptr, err};
    }
    CurrentReport().Clear();
    if (Error err = SendBatch(text); !err.ok()) return {nullptr, err};
    return FirstResult();
  }

  Result<std::unique_ptr<Rows>> QueryWith(const std::string& text,
                                          const Parameter& parameter) override {
    if (text.find('\0') != std::string::npos) {
      return {nullptr, Error("the query holds a NUL character", base::ErrorKind::kInvalidArgument)};
    }
    Result<NativeValue> native = NativeValueOf(parameter);
    if (!native.err.ok()) return {nullptr, native.err};
    if (proc_ == nullptr) {
      if (Error err = Connect(); !err.ok()) return {nullptr, err};
    }
    CurrentReport().Clear();
    if (Error err = SendExecuteSql(text, parameter, &native.value); !err.ok()) {
      return {nullptr, err};
    }
    return FirstResult();
  }

  Result<std::vector<ColumnDescription>> Describe(const std::string& text,
                                                  const Parameter* parameter) override {
    if (text.find('\0') != std::string::npos) {
      return {{}, Error("the query holds a NUL character", base::ErrorKind::kInvalidArgument)};
    }
    NativeValue native;
    if (parameter != nullptr) {
      Result<NativeValue> made = NativeValueOf(*parameter);
      if (!made.err.ok()) return {{}, made.err};
      native = std::move(made.value);
    }
    if (proc_ == nullptr) {
      if (Error err = Connect(); !err.ok()) return {{}, err};
    }
    CurrentReport().Clear();
    // The setting goes as a batch of its own, so that the query's text is
    // sent exactly as a run sends it.
    if (Error err = RunSetting(kFormatOnlyOn); !err.ok()) return {{}, err};
    Error err = parameter != nullptr ? SendExecuteSql(text, *parameter, &native) : SendBatch(text);
    std::vector<ColumnDescription> described;
    if (err.ok()) err = ToFirstColumns();
    if (err.ok()) {
      for (const ResultColumn& col : ReadColumns()) {
        described.push_back({col.name, DeclaredType(col.number, col.type), col.writable});
      }
    }
    // What the server still sends (the other results' columns) is dropped,
    // and the session runs queries again.
    if (dbcancel(proc_) == FAIL && err.ok()) err = CurrentReport().ToError("the query failed");
    if (err.ok()) err = RunSetting(kFormatOnlyOff);
    if (!err.ok()) return {{}, err};
    return {std::move(described), Error()};
  }

  void Close() override {
    if (proc_ == nullptr) return;
    dbclose(proc_);
    proc_ = nullptr;
  }

 private:
  // Sends text as a batch and reads the server's first answer.
  Error SendBatch(const std::string& text) {
    if (dbcmd(proc_, text.c_str()) == FAIL || dbsqlexec(proc_) == FAIL) {
      return CurrentReport().ToError("the query failed");
    }
    return Error();
  }

  // Sends text through sp_executesql(@stmt, @params, <the parameter>): the
  // statement and the declaration as nvarchar(max), the value in its own
  // type; then reads the server's first answer.
  Error SendExecuteSql(const std::string& text, const Parameter& parameter, NativeValue* native) {
    std::string statement = text;
    std::string declaration = Declaration(parameter);
    if (dbrpcinit(proc_, "sp_executesql", 0) == FAIL ||
        dbrpcparam(proc_, "@stmt", 0, SYBNTEXT, -1, static_cast<DBINT>(statement.size()),
                   reinterpret_cast<BYTE*>(statement.data())) == FAIL ||
        dbrpcparam(proc_, "@params", 0, SYBNTEXT, -1, static_cast<DBINT>(declaration.size()),
                   reinterpret_cast<BYTE*>(declaration.data())) == FAIL ||
        dbrpcparam(proc_, parameter.name.c_str(), 0, native->type, -1, native->length,
                   native->Data()) == FAIL ||
        dbrpcsend(proc_) == FAIL || dbsqlok(proc_) == FAIL) {
      return CurrentReport().ToError("the query failed");
    }
    return Error();
  }

  // Runs a session setting (a fixed text of the program's) to its end.
  Error RunSetting(const char* text) {
    Report& report = CurrentReport();
    if (dbcmd(proc_, text) == FAIL || dbsqlexec(proc_) == FAIL) {
      return report.ToError(std::string(text) + " failed");
    }
    for (;;) {
      const RETCODE rc = dbresults(proc_);
      if (rc == FAIL) return report.ToError(std::string(text) + " failed");
      if (rc == NO_MORE_RESULTS) break;
    }
    if (report.server_error) return report.ToError(std::string(text) + " failed");
    return Error();
  }

  // Moves to the first result that has columns; statements before it (SET
  // NOCOUNT ON, say) give results without any.
  Error ToFirstColumns() {
    for (;;) {
      const RETCODE rc = dbresults(proc_);
      if (rc == FAIL) return CurrentReport().ToError("the query failed");
      if (rc == NO_MORE_RESULTS || dbnumcols(proc_) > 0) return Error();
    }
  }

  // A column of the current result: its name, its db-lib type, and how its
  // values become text when they can.
  struct ResultColumn {
    int number = 0;  // from 1
    std::string name;
    int type = 0;
    bool writable = false;
    Column col;
  };

  // The columns of the current result. A run and a check both take from
  // here whether a column can be written (KindOf).
  std::vector<ResultColumn> ReadColumns() {
    const int n = dbnumcols(proc_);
    std::vector<ResultColumn> columns;
    for (int c = 1; c <= n; ++c) {
      ResultColumn rc;
      rc.number = c;
      const char* name = dbcolname(proc_, c);
      rc.name = name != nullptr ? name : "";
      rc.type = dbcoltype(proc_, c);
      rc.writable = KindOf(rc.type, &rc.col.kind);
      DBCOL info;
      std::memset(&info, 0, sizeof info);
      info.SizeOfStruct = sizeof info;
      if (dbcolinfo(proc_, CI_REGULAR, c, 0, &info) == SUCCEED) rc.col.nullable = info.Null != 0;
      rc.col.parameter_type = ParameterTypeOf(rc.type);
      columns.push_back(std::move(rc));
    }
    return columns;
  }

  // The SQL Server type of column c as the server declared it, in lower
  // case: "varchar(20)", "decimal(18,4)", "datetime2(3)".
  std::string DeclaredType(int c, int type) {
    DBCOL2 info;
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    // dbtablecolinfo fills the longer record when its size says so.
    const bool known = dbtablecolinfo(proc_, c, reinterpret_cast<DBCOL*>(&info)) == SUCCEED;
    // xml comes as text, and db-lib declares none for xml and CLR types.
    if (info.ServerType == kSybMsXml) return "xml";
    if (info.ServerType == kSybMsUdt) return UnwrittenTypeName(kSybMsUdt);
    if (!known || info.ServerTypeDeclaration[0] == '\0') return UnwrittenTypeName(type);
    std::string declared = base::AsciiLower(info.ServerTypeDeclaration);
    // db-lib leaves out the fraction digits of these three.
    if (declared == "time" || declared == "datetime2" || declared == "datetimeoffset") {
      declared += "(" + std::to_string(info.Scale) + ")";
    }
    return declared;
  }

  // The rows of the first result that has columns, once the query was sent
  // and the server's first answer read.
  Result<std::unique_ptr<Rows>> FirstResult() {
    if (Error err = ToFirstColumns(); !err.ok()) return {nullptr, err};
    std::vector<std::string> names;
    std::vector<Column> columns;
    for (ResultColumn& rc : ReadColumns()) {
      if (!rc.writable) {
        return {nullptr, Error("column " + std::to_string(rc.number) + " (" + rc.name +
                                   "): values of SQL Server type " + UnwrittenTypeName(rc.type) +
                                   " cannot be written as text",
                               base::ErrorKind::kInvalidArgument)};
      }
      names.push_back(std::move(rc.name));
      columns.push_back(rc.col);
    }
    // The report is kept: an error of the first row reaches db-lib while
    // dbresults looks ahead for it, and shows only there.
    return {std::make_unique<DbLibRows>(proc_, std::move(names), std::move(columns)), Error()};
  }

  // The private files handed to FreeTDS: the configuration, and the
  // certificates to trust when they have to be given as a file. Created only
  // for the owner, in the system's temporary folder, under a random name;
  // removed when this goes away.
  class PrivateFiles {
   public:
    explicit PrivateFiles(platform::Env* env) : env_(env) {}
    ~PrivateFiles() {
      for (const fs::path& p : paths_) (void)env_->RemoveFile(p);
    }
    PrivateFiles(const PrivateFiles&) = delete;
    PrivateFiles& operator=(const PrivateFiles&) = delete;

    // Writes text as <stem><suffix> and returns its path.
    Result<fs::path> Write(std::string_view suffix, std::string_view text) {
      if (stem_.empty()) {
        std::error_code ec;
        fs::path dir = fs::temp_directory_path(ec);
        if (ec) {
          return {{},
                  Error("no temporary folder for the connection settings: " + ec.message(),
                        base::ErrorKind::kIO)};
        }
        uint8_t random[8];
        if (Error err = env_->RandomBytes(random, sizeof random); !err.ok()) return {{}, err};
        std::string name = "harvester-";
        textformat::AppendHexLower(&name, random);
        stem_ = dir / name;
      }
      fs::path path = stem_;
      path += std::string(suffix);
      auto created = env_->CreateNew(path, 0600);
      if (!created.err.ok()) return {{}, created.err};
      paths_.push_back(path);
      Error err = created.value->Append(text);
      if (Error closed = created.value->Close(); err.ok()) err = closed;
      if (!err.ok()) return {{}, err};
      return {std::move(path), Error()};
    }

   private:
    platform::Env* env_;
    fs::path stem_;
    std::vector<fs::path> paths_;
  };

  // Writes the private configuration (and certificate) files; returns the
  // configuration's path.
  Result<fs::path> WriteConf(PrivateFiles* files) {
    FreeTdsSettings settings;
    settings.address = address_;
    settings.instance = params_.instance;
    settings.encryption = params_.options.encryption;
    if (params_.options.certificate_check == CertificateCheck::kVerify) {
      std::string pem = ca_pem_;
      if (pem.empty()) {
        Result<std::string> roots = platform::TrustedRootsPem();
        if (!roots.err.ok()) return {{}, roots.err};
        pem = std::move(roots.value);
      }
      if (pem.empty()) {
        settings.ca_file = kSystemCaFile;
      } else {
        Result<fs::path> pem_path = files->Write(".pem", pem);
        if (!pem_path.err.ok()) return {{}, pem_path.err};
        settings.ca_file = pem_path.value.string();
      }
    }
    Result<std::string> text = FreeTdsConfText(settings);
    if (!text.err.ok()) return {{}, text.err};
    return files->Write(".conf", text.value);
  }

  // Why the connection failed, when db-lib said only that it did: asks the
  // server, on a connection of its own and without a login, whether it
  // offers encryption. Empty when that cannot be told.
  std::string ExplainBareFailure() const {
    int port = address_.port;
    if (port == 0 && !params_.instance.empty()) {
      // The port is the SQL Server Browser's to tell, and db-lib asked it.
      return kEncryptionOrCertificateRefused;
    }
    if (port == 0) port = 1433;
    Result<std::string> reply =
        platform::TcpExchange(address_.host, port, PreloginRequest(params_.options.encryption),
                              PreloginReplyBytesMissing, params_.options.login_timeout_seconds);
    if (!reply.err.ok()) return "";
    Result<ServerEncryption> offered = ParsePreloginReply(reply.value);
    if (!offered.err.ok()) return "";
    if (offered.value == ServerEncryption::kNotSupported) {
      return params_.options.encryption == Encryption::kRequire ? kNoEncryptionOffered : "";
    }
    return params_.options.certificate_check == CertificateCheck::kVerify ? kCertificateRefused
                                                                          : kTlsHandshakeFailed;
  }

  // Logs in, once: the password is overwritten whichever way this returns.
  // db-lib copies it into the login record and, while it connects, into a
  // login of its own; it zeroes both when it frees them (dbloginfree, and
  // within dbopen), and sends it on the wire only obfuscated as TDS asks.
  Error Connect() {
    struct WipePassword {
      std::string* password;
      ~WipePassword() { base::WipeString(password); }
    } wipe{&params_.password};
    for (const char* name : kOverridingVariables) platform::UnsetEnvVar(name);
    PrivateFiles files(env_);
    Result<fs::path> conf = WriteConf(&files);
    if (!conf.err.ok()) return conf.err;
    std::string conf_path = conf.value.string();
    std::string server = FreeTdsServerName(address_);

    Report& report = CurrentReport();
    report.Clear();
    LOGINREC* login = dblogin();
    if (login == nullptr) return report.ToError("db-lib could not make a login record");
    DBSETLUSER(login, params_.user.c_str());
    DBSETLPWD(login, params_.password.c_str());
    DBSETLAPP(login, kAppName);
    DBSETLVERSION(login, DBVERSION_74);
    DBSETLCHARSET(login, "UTF-8");
    dbsetlogintime(params_.options.login_timeout_seconds);
    dbsettime(params_.options.query_timeout_seconds);
    dbsetifile(conf_path.data());
    proc_ = dbopen(login, server.c_str());
    dbloginfree(login);
    if (proc_ == nullptr) {
      Error err = report.ToError("cannot connect to " + server);
      if (report.OnlyConnectionFailed()) {
        if (std::string why = ExplainBareFailure(); !why.empty()) {
          err = Error(why + "; " + err.message(), err.kind());
        }
      }
      return err;
    }
    return Error();
  }

  platform::Env* env_;
  ConnectParams params_;
  ServerAddress address_;
  std::string ca_pem_;
  DBPROCESS* proc_ = nullptr;
};

// The certificate authorities of a caFile setting, checked to hold at least
// one PEM certificate.
Result<std::string> ReadCaFile(platform::Env* env, const std::string& path) {
  Result<std::string> read = env->ReadFile(path);
  if (!read.err.ok()) {
    return {"", Error("the database setting \"caFile\": " + read.err.message(),
                      base::ErrorKind::kInvalidArgument)};
  }
  if (read.value.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return {"", Error("the database setting \"caFile\": " + path +
                          " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)",
                      base::ErrorKind::kInvalidArgument)};
  }
  return read;
}

class DbLibDriver final : public Driver {
 public:
  explicit DbLibDriver(platform::Env* env) : env_(env) {
    initialized_ = dbinit() == SUCCEED;
    dberrhandle(HandleError);
    dbmsghandle(HandleMessage);
  }
  ~DbLibDriver() override {
    if (initialized_) dbexit();
  }

  Result<std::unique_ptr<Database>> Open(const ConnectParams& params) override {
    if (!initialized_)
      return {nullptr, Error("db-lib could not be initialised", base::ErrorKind::kIO)};
    Result<ServerAddress> address = ParseServerAddress(params.address);
    if (!address.err.ok()) return {nullptr, address.err};
    if (Error err = CheckInstanceName(params.instance); !err.ok()) return {nullptr, err};
    if (params.user.find('\0') != std::string::npos ||
        params.password.find('\0') != std::string::npos) {
      return {nullptr, Error("the user name or the password holds a NUL character",
                             base::ErrorKind::kInvalidArgument)};
    }
    std::string ca_pem;
    if (params.options.certificate_check == CertificateCheck::kVerify &&
        !params.options.ca_file.empty()) {
      Result<std::string> read = ReadCaFile(env_, params.options.ca_file);
      if (!read.err.ok()) return {nullptr, read.err};
      ca_pem = std::move(read.value);
    }
    return {
        std::make_unique<DbLibDatabase>(env_, params, std::move(address.value), std::move(ca_pem)),
        Error()};
  }

 private:
  platform::Env* env_;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<Driver> NewDbLibDriver(platform::Env* env) {
  return std::make_unique<DbLibDriver>(env);
}

}  // namespace sqlserver
