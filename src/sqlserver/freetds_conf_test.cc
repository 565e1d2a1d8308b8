/*
 * Table-driven tests of the configuration text: one compares whole outputs byte for byte, the
 * other checks that unsuitable values give an error and no text. Since whole strings are compared,
 * the order of the lines, their leading tabs and the wording of the messages are fixed too, and a
 * change to any of them must be made here as well.
 */
#include "sqlserver/freetds_conf.h"

#include <gtest/gtest.h>

namespace sqlserver {
namespace {

TEST(FreeTdsConfTest, SettingsGiveTheirLines) {
  // These two lines are the same in every case and stand between the port or instance line and the
  // encryption line.
  const std::string head = "\ttds version = 7.4\n\tclient charset = UTF-8\n";
  struct Case {
    const char* name;
    FreeTdsSettings settings;
    std::string conf;
  };
  // The cases cover the three ways to a port or instance line: a port given, an instance alone,
  // and neither, which yields 1433. The longest value has 243 bytes and makes a line of exactly
  // 255.
  const Case kCases[] = {
      {"defaults: TLS required, the system's authorities",
       {{"db1.example.org", 1433}, "", Encryption::kRequire, kSystemCaFile},
       "[db1.example.org:1433]\n\thost = db1.example.org\n\tport = 1433\n" + head +
           "\tencryption = require\n\tca file = system\n\tcheck certificate hostname = yes\n"},
      {"a site's authorities",
       {{"10.0.0.5", 41433}, "", Encryption::kRequire, "/tmp/harvester-0011.pem"},
       "[10.0.0.5:41433]\n\thost = 10.0.0.5\n\tport = 41433\n" + head +
           "\tencryption = require\n\tca file = /tmp/harvester-0011.pem\n"
           "\tcheck certificate hostname = yes\n"},
      {"the longest value",
       {{"db1", 1433}, "", Encryption::kRequire, "/" + std::string(242, 'x')},
       "[db1:1433]\n\thost = db1\n\tport = 1433\n" + head +
           "\tencryption = require\n\tca file = /" + std::string(242, 'x') +
           "\n\tcheck certificate hostname = yes\n"},
      {"a Windows path with a blank",
       {{"db1", 1433}, "", Encryption::kRequire, "C:\\Users\\A B\\Temp\\harvester-01.pem"},
       "[db1:1433]\n\thost = db1\n\tport = 1433\n" + head +
           "\tencryption = require\n\tca file = C:\\Users\\A B\\Temp\\harvester-01.pem\n"
           "\tcheck certificate hostname = yes\n"},
      {"the server trusted as it is: no check",
       {{"db1", 0}, "", Encryption::kRequire, ""},
       "[db1]\n\thost = db1\n\tport = 1433\n" + head + "\tencryption = require\n"},
      {"encryption requested, a named instance",
       {{"db1", 0}, "SQLEXPRESS", Encryption::kRequest, kSystemCaFile},
       "[db1]\n\thost = db1\n\tinstance = SQLEXPRESS\n" + head +
           "\tencryption = request\n\tca file = system\n\tcheck certificate hostname = yes\n"},
      {"a port wins over the instance",
       {{"::1", 1433}, "SQLEXPRESS", Encryption::kRequest, ""},
       "[::1:1433]\n\thost = ::1\n\tport = 1433\n" + head + "\tencryption = request\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = FreeTdsConfText(c.settings);
    // ASSERT ends the whole test at the first case that fails to build, as there is no text to
    // compare then; the trace names that case.
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.conf);
  }
}

TEST(FreeTdsConfTest, ValuesFreeTdsWouldAlterAreRefused) {
  struct Case {
    std::string ca_file;
    std::string why;
  };
  // The line feed case shows why control characters matter: the rest of the value would start a
  // line of its own and read as a port setting.
  const Case kCases[] = {
      {"/tmp/a;b.pem", "it holds \";\""},
      {"/tmp/a#b.pem", "it holds \"#\""},
      {"/tmp/a  b.pem", "it has a blank at either end or two blanks in a row"},
      {"/tmp/a.pem ", "it has a blank at either end or two blanks in a row"},
      {"/tmp/a\tb.pem", "it holds a control character"},
      {"/tmp/a\nport = 1.pem", "it holds a control character"},
      // With "\tca file = " and the line feed, 256 bytes.
      {"/" + std::string(243, 'x'), "it is longer than FreeTDS reads"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ca_file);
    // The other settings are valid, so the error can only come from the "ca file" value.
    base::Result<std::string> got =
        FreeTdsConfText({{"db1", 1433}, "", Encryption::kRequire, c.ca_file});
    EXPECT_EQ(got.err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(got.err.message(),
              "the FreeTDS setting \"ca file\" cannot be \"" + c.ca_file + "\": " + c.why);
    // The host, port and encryption lines were already built when "ca file" failed, so this checks
    // that partial text is not handed out.
    EXPECT_EQ(got.value, "");
  }
}

}  // namespace
}  // namespace sqlserver
