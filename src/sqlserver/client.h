// The SQL Server seam: what the harvester needs of a database client, as one
// small interface. The program uses the db-lib adapter (dblib_client.h);
// tests use a fake where a fault must be injected.
//
// A Driver opens a Database handle without contacting the server; Query
// connects, logs in and runs one query text; its Rows give the column names
// and then the rows of the first result set, one at a time, with every value
// as bytes or NULL. Non-text values arrive already rendered as text
// (value_text.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sqlserver {

// Defaults for the two time-outs, in seconds. The login time-out bounds
// connecting and logging in; the query time-out bounds each wait for the
// server once logged in (for the first row as much as for the next one).
inline constexpr int kDefaultLoginTimeoutSeconds = 15;
inline constexpr int kDefaultQueryTimeoutSeconds = 600;

// Whether the session must be encrypted.
enum class Encryption {
  // TLS or no connection: a server that offers none is refused before the
  // login, which holds the password, is sent.
  kRequire,
  // TLS when the server offers it; otherwise the login, the password
  // included, and the session cross the network in clear. For a test server
  // on a trusted network only.
  kRequest,
};

// How the server's certificate is checked whenever TLS is used.
enum class CertificateCheck {
  // Signed by a trusted certificate authority (the system's, or those of
  // ConnectOptions::ca_file) and naming the host connected to.
  kVerify,
  // Any certificate is taken, a self-signed one included: whoever can
  // intercept the connection can read the password and the data.
  kTrustServer,
};

// How to connect, beyond where and as whom: the time-outs and the
// encryption settings.
struct ConnectOptions {
  int login_timeout_seconds = kDefaultLoginTimeoutSeconds;
  int query_timeout_seconds = kDefaultQueryTimeoutSeconds;
  Encryption encryption = Encryption::kRequire;
  CertificateCheck certificate_check = CertificateCheck::kVerify;
  // A PEM file of the certificate authorities that the server's certificate
  // must chain to, in place of the system's trusted ones; empty for the
  // system's. Not used with CertificateCheck::kTrustServer.
  std::string ca_file;
};

// Where and as whom to connect, and how.
struct ConnectParams {
  // The server's address as configured: "host", "host:port", "host,port",
  // "[v6]:port" (server_address.h).
  std::string address;
  // A named instance, found through the SQL Server Browser on UDP port 1434
  // of the host. Ignored when address names a port.
  std::string instance;
  std::string user;
  // Never written to a log or an error text. Serves one login: the handle
  // that Driver::Open makes keeps a copy until Database::Query has logged in
  // (or failed to), and then overwrites it (base/wipe.h); the caller
  // overwrites its own once Query has returned.
  std::string password;
  ConnectOptions options;
};

// The SQL type in which a value goes to the server as a parameter. Each
// column of a result has one: its values, as the harvester writes them
// (value_text.h), go back in that type, and compare as it compares them.
enum class ParameterType {
  kNone,            // bit, float, decimal, money, binary, uniqueidentifier: not passed
  kBigint,          // tinyint, smallint, int, bigint
  kDatetime,        // datetime, smalldatetime: datetime, so that 1/300 s ticks compare exactly
  kDatetime2,       // date, time, datetime2: datetime2(7)
  kDatetimeOffset,  // datetimeoffset(7)
  kNvarchar,        // the character types: nvarchar(max)
};

// A parameter of a query: its name ("@since"), its type, and its value as
// the text the harvester writes for a value of that type (an integer in
// decimal digits, a date and time in RFC 3339 form, text as it is).
struct Parameter {
  std::string name;
  ParameterType type = ParameterType::kNvarchar;
  std::string value;
};

// One column of a query's result, as the server describes it before any
// row.
struct ColumnDescription {
  std::string name;
  // The SQL Server type as the server declares it ("varchar(20)",
  // "decimal(18,4)", "nvarchar(max)").
  std::string type;
  // Whether the harvester writes the column's values as text (value_text.h).
  // A run whose result has a column it cannot write fails before any row.
  bool writable = false;
};

// The values of one row, one buffer per column. The buffers are kept from
// row to row, so their storage is reused.
struct RowBuffer {
  std::vector<std::string> values;  // a NULL leaves its buffer empty
  std::vector<bool> is_null;
};

// The first result set of a query, read forwards. Belongs to the Database
// that made it, which must outlive it.
class Rows {
 public:
  virtual ~Rows() = default;
  // The column names in the result's order; a column without a name gives an
  // empty string. Fails when the names cannot be read.
  virtual base::Result<std::vector<std::string>> Columns() = 0;
  // The type in which each column's values would go back as a parameter, in
  // the result's order.
  virtual std::vector<ParameterType> ColumnParameterTypes() = 0;
  // Reads the next row into *row (sized to the column count). Returns true
  // for a row, false once the rows have run out. An error means that no
  // whole row follows: the rows ended because of it (the server's error, a
  // lost connection, a time-out), or this row's values could not be read.
  // After false or an error, the rows are over.
  virtual base::Result<bool> Next(RowBuffer* row) = 0;
  // Has Next call on_wait, on the calling thread, each time it has waited
  // about a second for the server without anything arriving, so that the
  // caller can do its due work (write out what it holds) while the server is
  // silent; the wait then goes on, bounded by the query time-out as before.
  // on_wait must not call into these Rows. Replaces an earlier one; an empty
  // function calls nothing.
  virtual void WhileWaiting(std::function<void()> on_wait) = 0;
  // Drops what the server still sends and releases the rows. Safe to call
  // again; the destructor calls it.
  virtual void Close() = 0;
};

// A handle for one server, opened without contacting it.
class Database {
 public:
  virtual ~Database() = default;
  // Connects and logs in (on the first call), then runs text exactly as
  // given, without parameters. Connection and login failures surface here.
  virtual base::Result<std::unique_ptr<Rows>> Query(const std::string& text) = 0;
  // The same for a text that names one parameter: the server runs it
  // through sp_executesql, called as a remote procedure with the text, the
  // parameter's declaration and its value, typed; the value never becomes
  // part of the text. A value that its type cannot take fails before
  // anything is sent.
  virtual base::Result<std::unique_ptr<Rows>> QueryWith(const std::string& text,
                                                        const Parameter& parameter) = 0;
  // Connects and logs in as Query does, then asks for the columns of the
  // first result of text, sent as Query sends it (or, with a parameter, as
  // QueryWith does), without running it: the session runs it under SET
  // FMTONLY ON, so that the server sends the result's columns and neither
  // reads nor changes any row, and ends that setting again afterwards (after
  // a failure the session may keep it: close the handle then). text itself
  // goes unchanged: the setting is a batch of its own. Fails as Query and
  // QueryWith do; a column that cannot be written is described, not refused.
  virtual base::Result<std::vector<ColumnDescription>> Describe(const std::string& text,
                                                                const Parameter* parameter) = 0;
  // Closes the connection. Safe to call again; the destructor calls it.
  virtual void Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Checks params and prepares a handle. Fails, without contacting the
  // server, when they cannot be used (an address that is not one).
  virtual base::Result<std::unique_ptr<Database>> Open(const ConnectParams& params) = 0;
};

}  // namespace sqlserver
