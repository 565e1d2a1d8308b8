// The private freetds.conf through which the db-lib adapter hands FreeTDS
// the settings that db-lib 1.3.17 has no call for (port, named instance,
// encryption, trusted certificates). Every value must survive FreeTDS's
// reading of the file: lines are cut at 255 bytes, ";" and "#" start a
// comment, runs of white space shrink to one blank and are trimmed at both
// ends; a value that would not arrive unchanged is refused, never altered.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlserver/client.h"
#include "sqlserver/server_address.h"

namespace sqlserver {

// The value of "ca file" that makes FreeTDS take the TLS library's own
// trusted certificates (GnuTLS: the system's; OpenSSL: its default paths).
inline constexpr char kSystemCaFile[] = "system";

// The section name of the file, which db-lib's messages also give the
// server: "host:port", or the host alone when the address names no port.
std::string FreeTdsServerName(const ServerAddress& address);

// What the file says about the server.
struct FreeTdsSettings {
  ServerAddress address;
  std::string instance;  // used when the address names no port
  Encryption encryption = Encryption::kRequire;
  // The certificates the server's must chain to: kSystemCaFile or the path
  // of a PEM file. Empty: the certificate is not checked (nor the host name
  // in it).
  std::string ca_file;
};

// The file's text: one section, named FreeTdsServerName(address), asking for
// TDS 7.4 and UTF-8 text. Fails with ErrorKind::kInvalidArgument when a value
// would not reach FreeTDS unchanged. The password is never part of it.
base::Result<std::string> FreeTdsConfText(const FreeTdsSettings& settings);

}  // namespace sqlserver
