/*
 * Checks the header rules on literal inputs, from the single-string helpers up to PrepareHeaders,
 * which combines them. The PrepareHeaders tests cover both outcomes: the exact list of fields and
 * flags on success, and the error kind and message on failure. No state is shared between the
 * tests.
 */
#include "webservice/header_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webservice {
namespace {

TEST(HeaderRulesTest, CanonicalNames) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-API-key", "X-Api-Key"},
      {"accept", "Accept"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--double-", "X--Double-"},
      {"1st-try", "1st-Try"},
      {"x_under_score", "X_under_score"},
      // Names HTTP does not allow are kept as written.
      {"x key", "x key"},
      {"x-kéy", "x-kéy"},
      {"", ""},
  };
  // The input is printed on failure because the loop gives every case the same source line.
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderName(c.name), c.want) << c.name;
}

TEST(HeaderRulesTest, ValidNamesAndValues) {
  for (std::string name : {"X-Key", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(IsValidHeaderName(name));
  for (std::string name : {"", "x key", "x:key", "x\tkey", "x(key)", "x\"k", "x/k", "kéy"}) {
    EXPECT_FALSE(IsValidHeaderName(name)) << name;
  }
  // Bytes from 0x80 up pass whether or not they form valid UTF-8, as "\x80\xff" does not. The
  // blank ending "Bearer " passes too, since trimming is left to PrepareHeaders.
  for (std::string value : {"", "a b\tc", "caf\xc3\xa9", "\x80\xff", "Bearer "}) {
    EXPECT_TRUE(IsValidHeaderValue(value)) << value;
  }
  // The explicit length 3 keeps the embedded zero byte; built from the bare literal, the string
  // would stop at "a" and be valid.
  for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                   std::string("a\x7f"), std::string("\x1b[0m")}) {
    EXPECT_FALSE(IsValidHeaderValue(value));
  }
}

TEST(HeaderRulesTest, PrepareKeepsOrderDropsDerivedAndNotesDefaults) {
  // The map sorts by byte value, so capitals come before small letters: "Authorization" precedes
  // "authorization". Both end up under the same name, and the expected list holds both in that
  // order.
  base::Result<OutgoingHeaders> r = PrepareHeaders({
      {"Accept", "application/json"},
      {"Authorization", "Bearer t"},
      {"Host", "h"},
      {"authorization", " Basic x "},
      {"content-length", "5"},
      {"expect", "100-continue"},
      {"trailer", "X"},
      {"transfer-encoding", "chunked"},
      {"user-agent", "agent"},
  });
  ASSERT_TRUE(r.err.ok());
  std::vector<std::string> got;
  for (const HeaderField& f : r.value.fields) got.push_back(f.name + "=" + f.value);
  EXPECT_EQ(got, (std::vector<std::string>{"Accept=application/json", "Authorization=Bearer t",
                                           "Authorization=Basic x", "Expect=100-continue",
                                           "User-Agent=agent"}));
  EXPECT_TRUE(r.value.has_user_agent);
  EXPECT_TRUE(r.value.has_expect);
  EXPECT_FALSE(r.value.has_accept_encoding);
  EXPECT_FALSE(r.value.has_content_type);
}

TEST(HeaderRulesTest, PrepareRefusesWhatHttpDoesNotAllowWithoutTellingValues) {
  // The first two cases fail on the name and the third on its line break in the value, so both
  // error paths are reached. Every value contains "secret", which the message is searched for
  // below.
  const std::map<std::string, std::string> cases[] = {
      {{"X Key", "secret-token"}},
      {{"", "secret-token"}},
      {{"X-Key", "secret-token\r\nInjected: 1"}},
  };
  for (const auto& headers : cases) {
    base::Result<OutgoingHeaders> r = PrepareHeaders(headers);
    EXPECT_EQ(r.err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(r.err.message().find("secret"), std::string::npos) << r.err.message();
  }
}

}  // namespace
}  // namespace webservice
