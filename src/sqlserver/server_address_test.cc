/*
 * Runs the setting parsers over tables of accepted and refused texts. Refusals are mostly compared
 * by their whole message, so the wording, the quoting and the key name are part of what is fixed
 * here: a change to a message in the parsers needs the same change in these tables. The cases
 * share no state and need no server.
 */
#include "sqlserver/server_address.h"

#include <gtest/gtest.h>

namespace sqlserver {
namespace {

// Each accepted form with the host and port it must yield. Port 0 stands for an address without
// one, and brackets must be gone from the host.
TEST(ServerAddressTest, Forms) {
  struct Case {
    const char* address;
    const char* host;
    int port;
  };
  // The zone suffix "%eth0" stays part of the host, and the bare "::1" must not lose its last
  // group to a port.
  const Case kCases[] = {
      {"db1", "db1", 0},
      {"db1.example.org", "db1.example.org", 0},
      {"127.0.0.1:1433", "127.0.0.1", 1433},
      {"127.0.0.1,41433", "127.0.0.1", 41433},
      {"sql-01_a,1", "sql-01_a", 1},
      {"[::1]:1433", "::1", 1433},
      {"[::1],1433", "::1", 1433},
      {"[fe80::1%eth0]", "fe80::1%eth0", 0},
      {"::1", "::1", 0},
  };
  for (const Case& c : kCases) {
    base::Result<ServerAddress> got = ParseServerAddress(c.address);
    // ASSERT stops the test at the first refused address, as the value beside an error has nothing
    // to compare.
    ASSERT_TRUE(got.err.ok()) << c.address << ": " << got.err.message();
    EXPECT_EQ(got.value.host, c.host) << c.address;
    EXPECT_EQ(got.value.port, c.port) << c.address;
  }
}

// Each refused address with its full message, which shows which check caught it as well as that
// one did.
TEST(ServerAddressTest, Refusals) {
  struct Case {
    const char* address;
    const char* message;
  };
  const Case kCases[] = {
      {"", "no server address: the database setting \"ip\" is empty"},
      {" 127.0.0.1", "invalid character \" \" in the server address \" 127.0.0.1\""},
      {"127.0.0.1, 1433",
       "invalid port \" 1433\" in the server address \"127.0.0.1, 1433\": "
       "expected 1 to 65535"},
      {"db1:", "invalid port \"\" in the server address \"db1:\": expected 1 to 65535"},
      {"db1,0", "invalid port \"0\" in the server address \"db1,0\": expected 1 to 65535"},
      {"db1,65536",
       "invalid port \"65536\" in the server address \"db1,65536\": "
       "expected 1 to 65535"},
      {"db1\\inst", "invalid character \"\\\" in the server address \"db1\\inst\""},
      {"db1\nport = 1", "invalid character \"\n\" in the server address \"db1\nport = 1\""},
      // A character of several bytes is named whole; a byte that begins no
      // character of UTF-8 alone.
      {"server\xC3\xB4", "invalid character \"\xC3\xB4\" in the server address \"server\xC3\xB4\""},
      {"db\xE2\x82\xAC:1433",
       "invalid character \"\xE2\x82\xAC\" in the server address \"db\xE2\x82\xAC:1433\""},
      {"[fe80::1%\xF0\x9F\x98\x80]",
       "invalid character \"\xF0\x9F\x98\x80\" in the server address "
       "\"[fe80::1%\xF0\x9F\x98\x80]\""},
      {"server\xF4", "invalid character \"\xF4\" in the server address \"server\xF4\""},
      {"server\xE2\x82", "invalid character \"\xE2\" in the server address \"server\xE2\x82\""},
      {",1433", "no host name in the server address \",1433\""},
      {"[::1", "missing \"]\" in the server address \"[::1\""},
      {"[::1]x", "unexpected \"x\" after \"]\" in the server address \"[::1]x\""},
  };
  for (const Case& c : kCases) {
    base::Result<ServerAddress> got = ParseServerAddress(c.address);
    // EXPECT lets the loop go on, so one run shows every row that differs.
    EXPECT_EQ(got.err.kind(), base::ErrorKind::kInvalidArgument) << c.address;
    EXPECT_EQ(got.err.message(), c.message);
  }
}

// The empty name is accepted, as are signs such as "$#@" that a host name may not hold; a blank or
// a line break is not.
TEST(ServerAddressTest, InstanceNames) {
  EXPECT_TRUE(CheckInstanceName("").ok());
  EXPECT_TRUE(CheckInstanceName("SQLEXPRESS").ok());
  EXPECT_TRUE(CheckInstanceName("Inst_2$#@").ok());
  EXPECT_FALSE(CheckInstanceName("SQL EXPRESS").ok());
  EXPECT_FALSE(CheckInstanceName("inst\n").ok());
}

// An empty text gives the fallback 15, and 86400 is the largest value still accepted.
TEST(ServerAddressTest, Timeouts) {
  EXPECT_EQ(ParseTimeoutSeconds("loginTimeout", "", 15).value, 15);
  EXPECT_EQ(ParseTimeoutSeconds("loginTimeout", "2", 15).value, 2);
  EXPECT_EQ(ParseTimeoutSeconds("loginTimeout", "86400", 15).value, 86400);
  // These cover both ends of the range, a sign, a fraction, a leading blank and a number too large
  // for int.
  for (const char* bad : {"0", "-1", "+3", "1.5", " 2", "86401", "99999999999"}) {
    base::Result<int> got = ParseTimeoutSeconds("queryTimeout", bad, 15);
    EXPECT_EQ(got.err.message(), std::string("the database setting \"queryTimeout\" is \"") + bad +
                                     "\": expected a whole number of seconds from 1 to 86400");
  }
}

// Covers both word settings, encryption and certificate check: the default for an empty text,
// letter case, and the message for other words.
TEST(ServerAddressTest, EncryptionSettings) {
  struct Case {
    const char* text;
    Encryption want;
  };
  for (const Case& c :
       {Case{"", Encryption::kRequire}, Case{"require", Encryption::kRequire},
        Case{"REQUIRE", Encryption::kRequire}, Case{"request", Encryption::kRequest},
        Case{"Request", Encryption::kRequest}}) {
    base::Result<Encryption> got = ParseEncryption("encryption", c.text);
    EXPECT_TRUE(got.err.ok()) << c.text;
    EXPECT_EQ(got.value, c.want) << c.text;
  }
  // "required" shows that a longer word does not match by its beginning, and " require" that
  // blanks are not trimmed.
  for (const char* bad : {"off", "on", "strict", "required", " require", "yes"}) {
    base::Result<Encryption> got = ParseEncryption("encryption", bad);
    EXPECT_EQ(got.err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(got.err.message(),
              std::string("the database setting \"encryption\" is \"") + bad +
                  "\": expected \"require\" (the default: TLS or no connection) or \"request\" "
                  "(TLS when the server offers it, for a test server without TLS)");
  }

  struct TrustCase {
    const char* text;
    CertificateCheck want;
  };
  for (const TrustCase& c :
       {TrustCase{"", CertificateCheck::kVerify}, TrustCase{"no", CertificateCheck::kVerify},
        TrustCase{"Yes", CertificateCheck::kTrustServer}}) {
    base::Result<CertificateCheck> got =
        ParseTrustServerCertificate("trustServerCertificate", c.text);
    EXPECT_TRUE(got.err.ok()) << c.text;
    EXPECT_EQ(got.value, c.want) << c.text;
  }
  // Other common ways of saying yes are refused, and so is "yes" with a trailing blank: just the
  // exact word turns verification off.
  for (const char* bad : {"true", "1", "y", "yes "}) {
    base::Result<CertificateCheck> got = ParseTrustServerCertificate("trustServerCertificate", bad);
    EXPECT_EQ(got.err.kind(), base::ErrorKind::kInvalidArgument);
    // Even with an error the value must stay kVerify, so a caller that overlooks err does not end
    // up with kTrustServer.
    EXPECT_EQ(got.value, CertificateCheck::kVerify) << bad;
    EXPECT_EQ(got.err.message(),
              std::string("the database setting \"trustServerCertificate\" is \"") + bad +
                  "\": expected \"no\" (the default: the server's certificate is verified) or "
                  "\"yes\" (any certificate is accepted)");
  }
}

}  // namespace
}  // namespace sqlserver
