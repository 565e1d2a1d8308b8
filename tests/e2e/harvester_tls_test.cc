// harvester's login over TLS against the loopback TDS test server: verified
// against the site's CA, refused for a certificate of another CA or another
// host, accepted with trustServerCertificate; a server without TLS refused
// before the login is sent, unless encryption is "request"; and the password
// never in clear on the wire.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harvester_tds_server.h"
#include "sqlserver/dblib_client.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_writer.h"

namespace {

namespace fs = std::filesystem;
using e2e::kEmptyExtract;
using e2e::Outcome;
using e2e::RunHarvester;
using e2e::Site;
using e2e::TdsServer;
using e2e::TdsTls;

constexpr char kFailed[] =
    "Something went wrong. Check the 'logs' directory.\n\nPress Enter to close this window . . .";

std::string CaFile(const char* name) { return (e2e::TestPki() / name).string(); }

// The password as it travels in LOGIN7: UTF-16LE, then every byte's nibbles
// swapped and XORed with 0xA5.
std::string ObfuscatedPassword() {
  std::string out;
  for (char c : std::string(e2e::kTdsPassword)) {
    for (unsigned char b : {static_cast<unsigned char>(c), static_cast<unsigned char>(0)}) {
      out.push_back(static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5));
    }
  }
  return out;
}

std::string Utf16Password() {
  std::string out;
  for (char c : std::string(e2e::kTdsPassword)) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The types of the TDS packets in bytes received in clear, in order; stops
// at the first bytes that are no packet header (a TLS record, say).
std::vector<int> PacketTypes(const std::string& wire) {
  std::vector<int> types;
  size_t pos = 0;
  while (pos + 8 <= wire.size()) {
    const int type = static_cast<unsigned char>(wire[pos]);
    const size_t length =
        static_cast<unsigned char>(wire[pos + 2]) << 8 | static_cast<unsigned char>(wire[pos + 3]);
    if (type == 0x16 || type == 0x17 || length < 8) break;  // TLS records
    types.push_back(type);
    pos += length;
  }
  return types;
}

TEST(HarvesterTlsTest, LoginOverTlsKeepsThePasswordOffTheWire) {
  struct Case {
    const char* name;
    TdsTls tls;
    std::string members;  // added to the server's address and query
    const char* events;   // what the server saw of the encryption
    bool password_in_clear;
  };
  const std::string ca = R"(,"caFile":")" + CaFile("ca.pem") + "\"";
  const Case kCases[] = {
      {"whole session (server answers REQ)",
       {"req", "server"},
       ca,
       "prelogin (client encryption on, answered req)",
       false},
      {"whole session (server answers ON)",
       {"on", "server"},
       ca,
       "prelogin (client encryption on, answered on)",
       false},
      {"login only (server answers OFF)",
       {"off", "server"},
       ca,
       "LOGIN7 received over TLS\nTLS ends after the login",
       false},
      {"encryption requested, server offers TLS",
       {"req", "server"},
       ca + R"(,"encryption":"request")",
       "prelogin (client encryption off, answered req)",
       false},
      {"another CA's certificate, trusted as it is",
       {"req", "other"},
       R"(,"trustServerCertificate":"yes")",
       "LOGIN7 received over TLS",
       false},
      {"another host's certificate, trusted as it is",
       {"req", "wrong-host"},
       R"(,"trustServerCertificate":"yes")",
       "LOGIN7 received over TLS",
       false},
      // The check against itself: a login in clear shows the password.
      {"encryption requested, server without TLS", e2e::kPlaintext, R"(,"encryption":"request")",
       "prelogin (client encryption off, answered not-sup)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir server_dir;
    TdsServer server(server_dir.path(), {}, c.tls);
    ASSERT_FALSE(server.address().empty()) << "no TDS test server";
    Site site;
    Outcome o = RunHarvester(
        site, R"("ip":")" + server.address() + R"(","query":"SELECT empty")" + c.members);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(e2e::EndsCompleted(o.run.out, "0")) << o.run.out << o.logs;
    EXPECT_EQ(o.extract, kEmptyExtract);
    const std::string events = server.Events();
    EXPECT_NE(events.find("login ok user \"harvester\""), std::string::npos) << events;
    // The lines may be apart: look for each.
    std::string wanted = c.events;
    for (size_t start = 0; start < wanted.size();) {
      size_t end = wanted.find('\n', start);
      if (end == std::string::npos) end = wanted.size();
      EXPECT_NE(events.find(wanted.substr(start, end - start)), std::string::npos) << events;
      start = end + 1;
    }
    const std::string wire = server.Wire();
    EXPECT_FALSE(wire.empty());
    EXPECT_EQ(wire.find(ObfuscatedPassword()) != std::string::npos, c.password_in_clear);
    EXPECT_EQ(wire.find(Utf16Password()), std::string::npos);
    EXPECT_EQ(wire.find(e2e::kTdsPassword), std::string::npos);
  }
}

// Every refusal happens before the login: the server sees PRELOGIN
// packets, the TLS handshake perhaps, and never LOGIN7.
TEST(HarvesterTlsTest, UntrustedServersAreRefusedBeforeTheLogin) {
  struct Case {
    const char* name;
    TdsTls tls;
    std::string members;
    std::string reason;
  };
  const std::string ca = R"(,"caFile":")" + CaFile("ca.pem") + "\"";
  const Case kCases[] = {
      {"server without TLS", e2e::kPlaintext, ca, sqlserver::kNoEncryptionOffered},
      {"server without TLS, encryption required in so many words", e2e::kPlaintext,
       ca + R"(,"encryption":"require","trustServerCertificate":"yes")",
       sqlserver::kNoEncryptionOffered},
      {"certificate of another CA", {"req", "other"}, ca, sqlserver::kCertificateRefused},
      {"certificate of another host", {"req", "wrong-host"}, ca, sqlserver::kCertificateRefused},
      {"test CA not among the system's", {"req", "server"}, "", sqlserver::kCertificateRefused},
      {"site CA of another server",
       {"req", "server"},
       R"(,"caFile":")" + CaFile("other-ca.pem") + "\"",
       sqlserver::kCertificateRefused},
      {"login-only server with another CA's certificate",
       {"off", "other"},
       ca,
       sqlserver::kCertificateRefused},
      {"certificate checked with encryption requested",
       {"req", "other"},
       ca + R"(,"encryption":"request")",
       sqlserver::kCertificateRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir server_dir;
    TdsServer server(server_dir.path(), {}, c.tls);
    ASSERT_FALSE(server.address().empty()) << "no TDS test server";
    Site site;
    Outcome o = RunHarvester(
        site, R"("ip":")" + server.address() + R"(","query":"SELECT empty")" + c.members);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(o.run.out.ends_with(kFailed)) << o.run.out;
    EXPECT_TRUE(o.outgoing.empty());
    std::string row;
    textformat::AppendCsvRecord(
        &row,
        std::vector<std::string>{"Query error", c.reason + "; Adaptive Server connection failed (" +
                                                    server.address() + ")"});
    EXPECT_EQ(o.logs, "Description,Data\n" + row);
    const std::string events = server.Events();
    EXPECT_EQ(events.find("LOGIN7"), std::string::npos) << events;
    for (int type : PacketTypes(server.Wire())) EXPECT_EQ(type, 0x12);
  }
}

TEST(HarvesterTlsTest, EncryptionSettingsAreChecked) {
  struct Case {
    std::string members;
    std::string row;
  };
  const std::string not_pem = "not-a-certificate.pem";
  const Case kCases[] = {
      {R"("encryption":"off")",
       "Database connection error,\"the database setting \"\"encryption\"\" is \"\"off\"\": "
       "expected \"\"require\"\" (the default: TLS or no connection) or \"\"request\"\" (TLS "
       "when the server offers it, for a test server without TLS)\""},
      {R"("trustServerCertificate":"sure")",
       "Database connection error,\"the database setting \"\"trustServerCertificate\"\" is "
       "\"\"sure\"\": expected \"\"no\"\" (the default: the server's certificate is verified) or "
       "\"\"yes\"\" (any certificate is accepted)\""},
      {R"("caFile":"missing.pem")",
       "Database connection error,\"the database setting \"\"caFile\"\": open missing.pem: No "
       "such file or directory\""},
      {R"("caFile":")" + not_pem + "\"",
       "Database connection error,\"the database setting \"\"caFile\"\": " + not_pem +
           " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.members);
    Site site;
    testutil::WriteFileOrDie(site.dir / not_pem, "-----BEGIN PRIVATE KEY-----\n");
    Outcome o = RunHarvester(site, R"("ip":"127.0.0.1:1","query":"SELECT 1",)" + c.members);
    EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
    EXPECT_TRUE(o.run.out.ends_with(kFailed)) << o.run.out;
    EXPECT_EQ(o.logs, "Description,Data\n" + c.row + "\n");
  }
}

// A named instance's port is the SQL Server Browser's to tell (UDP 1434,
// which only root may serve), so the reason cannot be asked of the server:
// the row names both.
TEST(HarvesterTlsTest, NamedInstanceWithoutTlsIsRefused) {
  testutil::TempDir server_dir;
  TdsServer server(server_dir.path(), {"--browser-port", "1434", "--instance", "FAKEINST"},
                   e2e::kPlaintext);
  if (server.address().empty()) {
    GTEST_SKIP() << "the test server cannot serve UDP port 1434 here: "
                 << (server.stopped() ? server.stopped()->err : "");
  }
  Site site;
  Outcome o =
      RunHarvester(site, R"("ip":"127.0.0.1","instance":"FAKEINST","query":"SELECT empty")");
  EXPECT_EQ(o.run.exit_status, 0) << o.run.err;
  std::string row;
  textformat::AppendCsvRecord(
      &row, std::vector<std::string>{"Query error",
                                     std::string(sqlserver::kEncryptionOrCertificateRefused) +
                                         "; Adaptive Server connection failed (127.0.0.1)"});
  EXPECT_EQ(o.logs, "Description,Data\n" + row);
  EXPECT_EQ(server.Events().find("LOGIN7"), std::string::npos) << server.Events();
}

}  // namespace
