#include "webservice/proxy_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace webservice {
namespace {

TEST(ProxyRulesTest, ReadsUpperCaseBeforeLowerCase) {
  const std::map<std::string, std::string> vars = {
      {"HTTPS_PROXY", "upper-s:1"}, {"https_proxy", "lower-s:1"}, {"HTTP_PROXY", ""},
      {"http_proxy", "lower:2"},    {"no_proxy", "example.org"},
  };
  ProxyEnv env = ReadProxyEnv([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(env.https_proxy, "upper-s:1");
  EXPECT_EQ(env.http_proxy, "lower:2");
  EXPECT_EQ(env.no_proxy, "example.org");
}

TEST(ProxyRulesTest, ProxyURLs) {
  struct Case {
    std::string setting, want;
  };
  const Case cases[] = {
      {"proxy.site:3128", "http://proxy.site:3128"},
      {"http://proxy.site:3128", "http://proxy.site:3128"},
      {"HTTPS://proxy.site", "https://proxy.site"},
      {"socks5://proxy.site:1080", "socks5h://proxy.site:1080"},
      {"socks5h://proxy.site:1080", "socks5h://proxy.site:1080"},
      {"http://user:pw@proxy.site:3128", "http://user:pw@proxy.site:3128"},
      {"ftp://proxy.site", "http://ftp://proxy.site"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyRules({"", c.setting, ""}).ProxyFor("http", "kelvane.example", 80), c.want)
        << c.setting;
  }
}

TEST(ProxyRulesTest, WhichRequestsGoDirect) {
  struct Case {
    std::string no_proxy;
    std::string scheme, host;
    int port;
    bool direct;
  };
  const Case cases[] = {
      {"", "https", "kelvane.example", 443, false},
      {"", "http", "kelvane.example", 80, false},
      // The local host, whatever NO_PROXY says.
      {"", "https", "localhost", 443, true},
      {"", "https", "LocalHost", 443, true},
      {"", "https", "127.0.0.1", 443, true},
      {"", "https", "127.8.9.10", 443, true},
      {"", "https", "::1", 443, true},
      {"", "https", "::ffff:127.0.0.1", 443, true},
      {"", "https", "localhost.example", 443, false},
      // Domain entries.
      {"kelvane.example", "https", "kelvane.example", 443, true},
      {"kelvane.example", "https", "api.kelvane.example", 443, true},
      {"kelvane.example", "https", "notkelvane.example", 443, false},
      {".kelvane.example", "https", "kelvane.example", 443, false},
      {".kelvane.example", "https", "api.kelvane.example", 443, true},
      {"*.kelvane.example", "https", "api.kelvane.example", 443, true},
      {"*.kelvane.example", "https", "kelvane.example", 443, false},
      {" Other.Example , KELVANE.example ", "https", "Kelvane.Example", 443, true},
      {"*", "https", "anything.example", 443, true},
      // Ports: the default one when the URL names none.
      {"kelvane.example:443", "https", "kelvane.example", 443, true},
      {"kelvane.example:8443", "https", "kelvane.example", 443, false},
      {"kelvane.example:80", "http", "kelvane.example", 80, true},
      // Addresses and blocks.
      {"192.0.2.7", "https", "192.0.2.7", 443, true},
      {"192.0.2.7", "https", "192.0.2.8", 443, false},
      {"192.0.2.7:8443", "https", "192.0.2.7", 8443, true},
      {"192.0.2.7:8443", "https", "192.0.2.7", 443, false},
      {"192.0.2.0/24", "https", "192.0.2.200", 443, true},
      {"192.0.2.0/24", "https", "192.0.3.1", 443, false},
      {"2001:db8::/32", "https", "2001:db8::5", 443, true},
      {"2001:db8::/32", "https", "2001:db9::5", 443, false},
      {"[2001:db8::5]:443", "https", "2001:db8::5", 443, true},
      {"2001:db8::5", "https", "2001:DB8:0::5", 443, true},
      // A block matches addresses only, not names.
      {"192.0.2.0/24", "https", "kelvane.example", 443, false},
      {",, ,", "https", "kelvane.example", 443, false},
  };
  for (const Case& c : cases) {
    ProxyRules rules({"https-proxy:1", "http-proxy:2", c.no_proxy});
    std::string got = rules.ProxyFor(c.scheme, c.host, c.port);
    std::string proxy = c.scheme == "https" ? "http://https-proxy:1" : "http://http-proxy:2";
    EXPECT_EQ(got, c.direct ? "" : proxy) << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

TEST(ProxyRulesTest, EachSchemeHasOnlyItsOwnProxy) {
  EXPECT_EQ(ProxyRules({"p:1", "", ""}).ProxyFor("http", "kelvane.example", 80), "");
  EXPECT_EQ(ProxyRules({"", "p:1", ""}).ProxyFor("https", "kelvane.example", 443), "");
  EXPECT_EQ(ProxyRules({}).ProxyFor("https", "kelvane.example", 443), "");
}

}  // namespace
}  // namespace webservice
