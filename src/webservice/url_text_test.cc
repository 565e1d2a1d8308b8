#include "webservice/url_text.h"

#include <gtest/gtest.h>

#include <string>

namespace webservice {
namespace {

TEST(UrlTextTest, Scheme) {
  struct Case {
    std::string url, scheme;
  };
  const Case cases[] = {
      {"https://kelvane.example/rows", "https"},
      {"HTTP://kelvane.example", "http"},
      {"svn+ssh://x", "svn+ssh"},
      {"mailto:x", "mailto"},
      {"kelvane.example/rows", ""},
      {"127.0.0.1:8080/rows", ""},
      {"1http://x", ""},
      {"://x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlScheme(c.url), c.scheme) << c.url;
}

TEST(UrlTextTest, Problems) {
  struct Case {
    std::string url, problem;
  };
  const Case cases[] = {
      {"https://kelvane.example/a%20b?x=%7E#%41", ""},
      {"https://kelvane.example/%", "invalid URL escape \"%\""},
      {"https://kelvane.example/%4", "invalid URL escape \"%4\""},
      {"https://kelvane.example/%4g/x", "invalid URL escape \"%4g\""},
      {"https://kelvane.example/a b", "invalid blank in URL"},
      {"https://kelvane.example/\r\n", "invalid control character in URL"},
      {"https://kelvane.example/\x7f", "invalid control character in URL"},
      {std::string("https://kelvane.example/\0", 25), "invalid control character in URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlTextProblem(c.url), c.problem) << c.url;
}

}  // namespace
}  // namespace webservice
