// The SQL Server client of the program: FreeTDS db-lib behind the seam of
// client.h. dblib_client.cc is the one file that includes FreeTDS.
//
// Where it connects comes from ConnectParams alone. The settings are handed
// to db-lib in a private configuration file (in the system's temporary
// folder, removed once the connection is made), so that no freetds.conf
// section or [global] setting of the machine or the user applies, and the
// environment variables TDSVER, TDSPORT and TDSHOST, which db-lib would let
// override the program, are removed from the process's environment before
// connecting. The session asks for TDS 7.4 and UTF-8 text.
//
// Encryption follows ConnectParams: TLS required (a server that offers none
// is refused before the login is sent) or only requested; whenever TLS is
// used the certificate is verified against the trusted certificate
// authorities and the host name, unless the server is trusted as it is. The
// trusted authorities are ConnectOptions::ca_file's, or the system's: the
// TLS library's own on POSIX systems, the Windows certificate stores'
// (platform/trusted_roots.h) on Windows, handed over in a private PEM file
// beside the configuration file and removed with it. The password is in
// neither file.
//
// db-lib 1.3.17 reports a refused encryption, a failed handshake and a
// certificate it does not trust alike, as "Adaptive Server connection
// failed" and nothing else. After such a bare failure the adapter asks the
// server once more, on a connection of its own that ends after the server's
// first answer (prelogin.h), whether it offers encryption, and puts the
// reason in front of db-lib's text.
#pragma once

#include <memory>

#include "platform/env.h"
#include "sqlserver/client.h"

namespace sqlserver {

// The application name the server sees for the session.
inline constexpr char kAppName[] = "harvester";

// The reasons put in front of a bare "Adaptive Server connection failed".
inline constexpr char kNoEncryptionOffered[] =
    "the server offers no encryption, so the login was not sent: the database setting "
    "\"encryption\" set to \"request\" allows a login in clear text, password included (for a "
    "test server on a trusted network only)";
inline constexpr char kCertificateRefused[] =
    "the TLS handshake with the server failed: its certificate is not signed by a trusted "
    "certificate authority (the system's, or those of the database setting \"caFile\"), does "
    "not name the host of the setting \"ip\", or is out of date; \"caFile\" names a site's own "
    "certificate authority, and \"trustServerCertificate\" set to \"yes\" accepts any "
    "certificate (whoever can intercept the connection can then read the password and the data)";
inline constexpr char kTlsHandshakeFailed[] = "the TLS handshake with the server failed";
// For a named instance, whose port only the SQL Server Browser knows.
inline constexpr char kEncryptionOrCertificateRefused[] =
    "the server offers no encryption (the database setting \"encryption\" set to \"request\" "
    "allows that), or the TLS handshake failed, for instance on a certificate that is not "
    "trusted (see the settings \"caFile\" and \"trustServerCertificate\")";

// One per process (db-lib's settings are process-wide); env writes and
// removes the private configuration file and must outlive the driver.
std::unique_ptr<Driver> NewDbLibDriver(platform::Env* env);

}  // namespace sqlserver
