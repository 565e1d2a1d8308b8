// The server settings as an operator writes them, taken apart. The address
// takes the forms SQL Server tools accept: "host", "host:port", "host,port"
// (the SQL Server convention) and "[v6 address]:port"; a bare IPv6 address
// has no port.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlserver/client.h"

namespace sqlserver {

struct ServerAddress {
  std::string host;
  int port = 0;  // 0 when the address names none
};

// Fails with ErrorKind::kInvalidArgument for an empty address, a host that
// holds white space or any character other than letters, digits and "._-"
// (plus ":" and "%" for IPv6), and a port that is not 1 to 65535.
base::Result<ServerAddress> ParseServerAddress(std::string_view address);

// Fails with ErrorKind::kInvalidArgument when a named instance holds white
// space or a control character.
base::Error CheckInstanceName(std::string_view instance);

// A time-out setting: empty gives fallback; otherwise a whole number of
// seconds from 1 to 86400 in decimal digits, or an
// ErrorKind::kInvalidArgument error naming key.
base::Result<int> ParseTimeoutSeconds(std::string_view key, std::string_view text, int fallback);

// The "encryption" setting: empty or "require" gives Encryption::kRequire,
// "request" Encryption::kRequest (letter case aside); anything else is an
// ErrorKind::kInvalidArgument error naming key.
base::Result<Encryption> ParseEncryption(std::string_view key, std::string_view text);

// The "trustServerCertificate" setting: empty or "no" gives
// CertificateCheck::kVerify, "yes" CertificateCheck::kTrustServer (letter
// case aside); anything else is an ErrorKind::kInvalidArgument error naming
// key.
base::Result<CertificateCheck> ParseTrustServerCertificate(std::string_view key,
                                                           std::string_view text);

}  // namespace sqlserver
