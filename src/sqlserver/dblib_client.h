// The SQL Server client of the program: FreeTDS db-lib behind the seam of
// client.h. dblib_client.cc is the one file that includes FreeTDS.
//
// Where it connects comes from ConnectParams alone. The settings are handed
// to db-lib in a private configuration file (in the system's temporary
// folder, removed once the connection is made), so that no freetds.conf
// section or [global] setting of the machine or the user applies, and the
// environment variables TDSVER, TDSPORT and TDSHOST, which db-lib would let
// override the program, are removed from the process's environment before
// connecting. The session asks for TDS 7.4 and UTF-8 text; encryption is
// FreeTDS's default: TLS when the server offers it, the certificate unchecked.
#pragma once

#include <memory>

#include "platform/env.h"
#include "sqlserver/client.h"

namespace sqlserver {

// The application name the server sees for the session.
inline constexpr char kAppName[] = "harvester";

// One per process (db-lib's settings are process-wide); env writes and
// removes the private configuration file and must outlive the driver.
std::unique_ptr<Driver> NewDbLibDriver(platform::Env* env);

}  // namespace sqlserver
