#include "webservice/redirect_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace webservice {
namespace {

TEST(RedirectRulesTest, RequestAfterEachStatus) {
  struct Case {
    int status;
    RedirectRequest want;
  };
  const Case cases[] = {
      {301, RedirectRequest::kGetWithoutBody}, {302, RedirectRequest::kGetWithoutBody},
      {303, RedirectRequest::kGetWithoutBody}, {307, RedirectRequest::kRepeat},
      {308, RedirectRequest::kRepeat},         {300, RedirectRequest::kNone},
      {304, RedirectRequest::kNone},           {305, RedirectRequest::kNone},
      {200, RedirectRequest::kNone},           {201, RedirectRequest::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestAfter(c.status), c.want) << c.status;
}

TEST(RedirectRulesTest, CredentialsStayWithTheHostAndItsSubdomains) {
  struct Case {
    std::string from, to;
    bool carry;
  };
  const Case cases[] = {
      {"kelvane.example", "kelvane.example", true},
      {"kelvane.example", "KELVANE.example", true},
      {"kelvane.example", "api.kelvane.example", true},
      {"api.kelvane.example", "kelvane.example", false},
      {"kelvane.example", "evilkelvane.example", false},
      {"kelvane.example", "kelvane.example.evil", false},
      {"127.0.0.1", "localhost", false},
      {"10.0.0.1", "110.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayCarryCredentials(c.from, c.to), c.carry) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace webservice
