// The libcurl client against real servers on 127.0.0.1: cpp-httplib servers
// run on threads of the test, recording every request they are sent.
#include "webservice/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "testutil/loopback_http.h"
#include "testutil/nginx_front.h"
#include "testutil/temp_dir.h"
#include "webservice/header_rules.h"

namespace webservice {
namespace {

using namespace std::chrono_literals;

using testutil::DroppingServer;
using testutil::Loopback;
using testutil::ScriptedServer;
using testutil::Seen;

constexpr char kBody[] = R"({"id":"","facilityId":"","fields":{"record_id":"100001"}})";
const std::map<std::string, std::string> kHeaders = {{"Authorization", "Bearer secret-token"},
                                                     {"Accept", "application/json"}};

ClientOptions NoProxyOptions() {
  ClientOptions options;  // proxies as given here, never from the process
  options.connect_timeout = 2s;
  return options;
}

std::unique_ptr<Client> MakeClient(const std::string& url,
                                   const std::map<std::string, std::string>& headers = kHeaders,
                                   const ClientOptions& options = NoProxyOptions()) {
  return NewCurlClient(url, headers, options);
}

std::string Gzip(const std::string& text) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  gz.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

// The server behind the outcome tests: the path chooses the answer.
void Answer(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  auto redirect = [&](int status, const std::string& to) {
    res.status = status;
    res.set_header("Location", to);
    res.set_content("moved", "text/plain");
  };
  if (p == "/created") {
    res.status = 201;
    res.set_content(R"({"status":"created"})", "application/octet-stream");
  } else if (p == "/created-empty") {
    res.status = 201;
  } else if (p == "/ok") {
    res.status = 200;
    res.set_content("fine, but not created", "application/octet-stream");
  } else if (p == "/error") {
    res.status = 500;
    res.set_content("broken", "application/octet-stream");
  } else if (p == "/gzip") {
    res.status = 201;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip("unpacked answer"), "application/octet-stream");
  } else if (p == "/final") {
    // Says which request reached it.
    res.status = 201;
    res.set_content(req.method + " " + req.body, "application/octet-stream");
  } else if (p.starts_with("/status/")) {
    redirect(std::atoi(p.c_str() + 8), "/final");
  } else if (p == "/no-location") {
    res.status = 302;
    res.set_content("nowhere to go", "application/octet-stream");
  } else if (p == "/loop") {
    redirect(302, "/loop");
  } else if (p == "/to-ftp") {
    redirect(302, "ftp://127.0.0.1/file");
  } else if (p.starts_with("/chain/")) {
    int left = std::atoi(p.c_str() + 7);
    if (left == 0) {
      res.status = 201;
      res.set_content("end of chain", "application/octet-stream");
    } else {
      redirect(307, "/chain/" + std::to_string(left - 1));
    }
  } else if (p == "/partial") {
    // Promises 100 bytes and hangs up after 10.
    res.status = 201;
    res.set_content_provider(100, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               sink.write("0123456789", 10);
                               return false;
                             });
  } else {
    res.status = 404;
  }
}

TEST(CurlClientTest, OutcomeFollowsTheFinalAnswer) {
  Loopback server(Answer);
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::string post_again = std::string("POST ") + kBody;
  const Case cases[] = {
      {"/created", 201, R"({"status":"created"})"},
      {"/created-empty", 201, ""},
      {"/ok", 200, "fine, but not created"},
      {"/error", 500, "broken"},
      {"/gzip", 201, "unpacked answer"},
      // 301, 302 and 303 are followed by a GET without body; 307 and 308
      // repeat the post.
      {"/status/301", 201, "GET "},
      {"/status/302", 201, "GET "},
      {"/status/303", 201, "GET "},
      {"/status/307", 201, post_again},
      {"/status/308", 201, post_again},
      {"/no-location", 302, "nowhere to go"},
      {"/chain/10", 201, "end of chain"},
      {"/chain/11", 503, kConnectionFailure},
      {"/loop", 503, kConnectionFailure},
      {"/to-ftp", 503, kConnectionFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    base::Result<PostResult> r = MakeClient(server.Url(c.path))->DoPost(kBody);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.value.status_code, c.status);
    EXPECT_EQ(r.value.message, c.message);
    EXPECT_EQ(r.value.failed, c.status != 201);
  }
}

TEST(CurlClientTest, GetAfterRedirectCarriesNoBodyAndTheNextPostPostsAgain) {
  Loopback server(Answer);
  std::unique_ptr<Client> client = MakeClient(server.Url("/status/302"));
  for (int post = 0; post < 2; ++post) ASSERT_EQ(client->DoPost(kBody).value.status_code, 201);
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, kBody);
    EXPECT_EQ(seen[i + 1].method, "GET");
    EXPECT_EQ(seen[i + 1].body, "");
    EXPECT_FALSE(seen[i + 1].Has("Content-Length"));
    EXPECT_EQ(seen[i + 1].Values("Authorization"), std::vector<std::string>{"Bearer secret-token"});
  }
}

TEST(CurlClientTest, CredentialsFollowRedirectsOnlyToTheSameHost) {
  Loopback server(Answer);
  struct Case {
    std::string to_host;
    bool credentials;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.to_host);
    Loopback first([&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", server.Url("/final", c.to_host));
    });
    std::map<std::string, std::string> headers = kHeaders;
    headers["Cookie"] = "session=1";
    ASSERT_EQ(MakeClient(first.Url("/post"), headers)->DoPost(kBody).value.status_code, 201);
    ASSERT_FALSE(server.seen().empty());
    const Seen last = server.seen().back();
    EXPECT_EQ(last.Has("Authorization"), c.credentials);
    EXPECT_EQ(last.Has("Cookie"), c.credentials);
    EXPECT_EQ(last.Values("Accept"), std::vector<std::string>{"application/json"});
  }
}

TEST(CurlClientTest, NoResponseIsTheConnectionFailure) {
  int closed_port;
  {
    Loopback gone(Answer);
    closed_port = gone.port();
  }
  Loopback<DroppingServer> dropping([](const httplib::Request&, httplib::Response&) {});
  Loopback server(Answer);
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> headers;
    // In the cause, for a request that was tried; empty for none.
    std::string cause;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", kHeaders,
       "Couldn't connect to server"},
      {"dropped", dropping.Url("/created"), kHeaders, "Empty reply from server"},
      {"empty endpoint", "", kHeaders, ""},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", kHeaders, ""},
      {"no scheme", "127.0.0.1:" + std::to_string(server.port()) + "/created", kHeaders, ""},
      {"no host", "http://", kHeaders, ""},
      {"blank in header name", server.Url("/created"), {{"X Key", "v"}}, ""},
      {"empty header name", server.Url("/created"), {{"", "v"}}, ""},
      {"line feed in header value", server.Url("/created"), {{"X-Key", "a\nInjected: 1"}}, ""},
      {"name not resolved", "http://kelvane.invalid/", kHeaders, "kelvane.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client = MakeClient(c.url, c.headers);
    for (int post = 0; post < 2; ++post) {
      base::Result<PostResult> r = client->DoPost(kBody);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.value.status_code, 503);
      EXPECT_EQ(r.value.message, kConnectionFailure);
      EXPECT_TRUE(r.value.failed);
      if (c.cause.empty()) {
        EXPECT_EQ(r.value.cause, "");
      } else {
        EXPECT_THAT(r.value.cause, testing::HasSubstr(c.cause));
      }
    }
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(CurlClientTest, UnparsableEndpointIsAnErrorWithTheReason) {
  Loopback server(Answer);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/%zz", "invalid URL escape \"%zz\""},
      {"http://127.0.0.1:" + port + "/a%4", "invalid URL escape \"%4\""},
      {"http://127.0.0.1:" + port + "/a b", "blank"},
      {"http://127.0.0.1:" + port + "/a\tb", "control character"},
      {"http://[::1:" + port + "/", "IPv6"},
      {"http://127.0.0.1:port/", "Port number"},
      {"http://127.0.0.1:99999/", "Port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<PostResult> r = MakeClient(c.url)->DoPost(kBody);
    ASSERT_FALSE(r.err.ok());
    EXPECT_NE(r.err.message().find(c.reason), std::string::npos) << r.err.message();
    EXPECT_EQ(r.err.message().find("secret-token"), std::string::npos);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(CurlClientTest, ConfiguredHeadersGoOutCanonicalAndComplete) {
  Loopback server(Answer);
  const std::map<std::string, std::string> headers = {
      {"Authorization", "Bearer secret-token"},
      {"authorization", "Basic c2l0ZQ=="},
      {"Accept", "application/json"},
      {"content-type", "application/json"},
      {"x-SITE-id", "north"},
      {"X-Site-Id", "south"},
      {"X-Padded", "  kept inside  "},
      {"Host", "elsewhere.example"},
      {"Content-Length", "1"},
      {"Transfer-Encoding", "chunked"},
      {"Trailer", "X-Checksum"},
  };
  // Large enough that libcurl would ask for 100-continue by default.
  const std::string body(2 << 20, 'x');
  ASSERT_EQ(MakeClient(server.Url("/created"), headers)->DoPost(body).value.status_code, 201);
  ASSERT_EQ(server.seen().size(), 1u);
  const Seen s = server.seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body.size(), body.size());
  std::vector<std::string> auth = s.Values("Authorization");
  EXPECT_EQ(std::multiset<std::string>(auth.begin(), auth.end()),
            (std::multiset<std::string>{"Basic c2l0ZQ==", "Bearer secret-token"}));
  EXPECT_EQ(s.Values("Content-Type"), std::vector<std::string>{"application/json"});
  std::vector<std::string> site = s.Values("X-Site-Id");
  EXPECT_EQ(std::multiset<std::string>(site.begin(), site.end()),
            (std::multiset<std::string>{"north", "south"}));
  EXPECT_EQ(s.Values("X-Padded"), std::vector<std::string>{"kept inside"});
  EXPECT_EQ(s.Values("Host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(s.Values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_FALSE(s.Has("Transfer-Encoding"));
  EXPECT_FALSE(s.Has("Trailer"));
  EXPECT_FALSE(s.Has("Expect"));
  EXPECT_EQ(s.Values("User-Agent").size(), 1u);
  EXPECT_EQ(s.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  for (const auto& [name, value] : s.headers) EXPECT_EQ(name, CanonicalHeaderName(name));
}

TEST(CurlClientTest, EmptyValuesAreSentEmpty) {
  Loopback<DroppingServer> raw([](const httplib::Request&, httplib::Response&) {});
  // What the configuration makes of an empty token.
  const std::map<std::string, std::string> headers = {{"Authorization", "Bearer "},
                                                      {"X-Empty", ""}};
  EXPECT_EQ(MakeClient(raw.Url("/rows"), headers)->DoPost(kBody).value.status_code, 503);
  const std::string got = raw.server().received();
  EXPECT_NE(got.find("\r\nAuthorization: Bearer\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Empty:\r\n"), std::string::npos) << got;
}

TEST(CurlClientTest, DefaultsGiveWayToConfiguredHeaders) {
  Loopback server(Answer);
  struct Case {
    std::map<std::string, std::string> extra;
    std::string content_type;  // "" for none
    std::string user_agent;    // "" for the client's own
    std::string accept_encoding;
    std::string message;
  };
  const Case cases[] = {
      {{}, "", "", "gzip", "unpacked answer"},
      {{{"user-agent", "site-agent/2"}}, "", "site-agent/2", "gzip", "unpacked answer"},
      // A configured Accept-Encoding leaves the body as it came.
      {{{"accept-encoding", "gzip"}}, "", "", "gzip", Gzip("unpacked answer")},
      {{{"Content-Type", "text/plain"}}, "text/plain", "", "gzip", "unpacked answer"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers = kHeaders;
    headers.insert(c.extra.begin(), c.extra.end());
    base::Result<PostResult> r = MakeClient(server.Url("/gzip"), headers)->DoPost(kBody);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value.message, c.message);
    const Seen s = server.seen().back();
    EXPECT_EQ(s.Values("Content-Type"), c.content_type.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.content_type});
    ASSERT_EQ(s.Values("User-Agent").size(), 1u);
    if (!c.user_agent.empty()) {
      EXPECT_EQ(s.Values("User-Agent")[0], c.user_agent);
    }
    EXPECT_EQ(s.Values("Accept-Encoding"), std::vector<std::string>{c.accept_encoding});
  }
}

TEST(CurlClientTest, OneConnectionCarriesEveryPostOfAClient) {
  Loopback server(Answer);
  std::unique_ptr<Client> client = MakeClient(server.Url("/created"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client->DoPost(kBody).value.status_code, 201);
  // Redirects on the same server go over the same connection too.
  ASSERT_EQ(MakeClient(server.Url("/chain/3"))->DoPost(kBody).value.status_code, 201);
  std::set<int> client_ports;
  for (const Seen& s : server.seen()) client_ports.insert(s.remote_port);
  EXPECT_EQ(server.seen().size(), 9u);
  EXPECT_EQ(client_ports.size(), 2u);
}

TEST(CurlClientTest, ProxiesComeFromTheSettings) {
  Loopback server(Answer);
  // A proxy that answers every forwarded post itself.
  Loopback proxy([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("via proxy", "application/octet-stream");
  });
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());
  // A documentation address, never reached: unless a proxy answers, the post
  // fails within the connect limit.
  const std::string remote = "192.0.2.1:9";
  struct Case {
    std::string name;
    ProxyEnv env;
    std::string url;
    std::string proxied_request;  // what the proxy saw; "" for nothing
    int status;
  };
  const Case cases[] = {
      {"http proxy",
       {"", proxy_host, ""},
       "http://" + remote + "/rows",
       "POST http://" + remote + "/rows",
       201},
      {"proxy URL",
       {"", "http://" + proxy_host, ""},
       "http://" + remote + "/rows",
       "POST http://" + remote + "/rows",
       201},
      {"no_proxy block",
       {"", proxy_host, "example.org, 192.0.2.0/24"},
       "http://" + remote + "/",
       "",
       503},
      {"no_proxy star", {"", proxy_host, "*"}, "http://" + remote + "/", "", 503},
      {"https proxy only for https", {proxy_host, "", ""}, "http://" + remote + "/", "", 503},
      {"https through proxy",
       {proxy_host, "", ""},
       "https://" + remote + "/",
       "CONNECT " + remote,
       503},
      {"loopback direct", {"", proxy_host, ""}, server.Url("/created"), "", 201},
      {"localhost direct", {"", proxy_host, ""}, server.Url("/created", "localhost"), "", 201},
  };
  size_t proxied_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = NoProxyOptions();
    options.proxy_env = c.env;
    options.connect_timeout = 500ms;
    base::Result<PostResult> r = MakeClient(c.url, kHeaders, options)->DoPost(kBody);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value.status_code, c.status);
    std::vector<Seen> proxied = proxy.seen();
    if (c.proxied_request.empty()) {
      EXPECT_EQ(proxied.size(), proxied_before);
    } else {
      ASSERT_EQ(proxied.size(), proxied_before + 1);
      EXPECT_EQ(proxied.back().method + " " + proxied.back().target, c.proxied_request);
    }
    proxied_before = proxied.size();
  }
}

TEST(CurlClientTest, ProcessEnvironmentIsReadWhenTheClientIsMade) {
  Loopback proxy([](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());
  platform::SetEnvVar("HTTP_PROXY", proxy_host.c_str());
  std::unique_ptr<Client> client = NewClient("http://192.0.2.1:9/rows", kHeaders);
  platform::UnsetEnvVar("HTTP_PROXY");
  EXPECT_EQ(client->DoPost(kBody).value.status_code, 201);
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://192.0.2.1:9/rows");
}

TEST(CurlClientTest, BodyCutShortIsAFailedPostWithWhatArrivedAndTheNextPostGoesOn) {
  Loopback server(Answer);
  std::unique_ptr<Client> client = MakeClient(server.Url("/partial"));
  base::Result<PostResult> r = client->DoPost(kBody);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.value.status_code, 201);
  // A 201 cut short must not read as accepted.
  EXPECT_EQ(r.value.message, std::string(kCutShortAnswer) + " (" + r.value.cause + "): 0123456789");
  EXPECT_THAT(r.value.cause, testing::HasSubstr("90 bytes remaining"));
  EXPECT_TRUE(r.value.failed);
  r = client->DoPost(kBody);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_THAT(r.value.message, testing::EndsWith("): 0123456789"));
}

TEST(CurlClientTest, AnAnswerLaterThanTheResponseLimitIsNoResponseAndTheNextPostGoesOn) {
  Loopback<ScriptedServer> server(
      [](const httplib::Request&, httplib::Response&) {},
      [](const ScriptedServer::Request& req) -> std::optional<std::string> {
        if (req.body == "slow") std::this_thread::sleep_for(1s);
        return ScriptedServer::Answer(201, req.body);
      });
  ClientOptions options = NoProxyOptions();
  options.response_timeout = 200ms;
  std::unique_ptr<Client> client = MakeClient(server.Url("/rows"), kHeaders, options);
  base::Result<PostResult> r = client->DoPost("slow");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.value.status_code, 503);
  EXPECT_EQ(r.value.message, kConnectionFailure);
  EXPECT_THAT(r.value.cause, testing::HasSubstr("timed out"));
  r = client->DoPost("quick");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.value.status_code, 201);
  EXPECT_EQ(r.value.message, "quick");
}

// Posts the service certainly did not take go again, up to the tries
// configured, spaced as the service asks (Retry-After) or by the back-off;
// what may have reached it never does. Each case posts one body and counts
// how often the server saw it.
TEST(CurlClientTest, OnlyWhatTheServiceCertainlyDidNotTakeIsTriedAgain) {
  std::mutex mu;
  std::map<std::string, int> seen;
  Loopback<ScriptedServer> server(
      [](const httplib::Request&, httplib::Response&) {},
      [&](const ScriptedServer::Request& req) -> std::optional<std::string> {
        int n = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          n = ++seen[req.body];
        }
        if (req.body == "busy twice") {
          return n <= 2 ? ScriptedServer::Answer(503, "busy", "Retry-After: 0\r\n")
                        : ScriptedServer::Answer(201, "taken");
        }
        if (req.body == "too many") return ScriptedServer::Answer(429, "slow down");
        if (req.body == "broken") return ScriptedServer::Answer(500, "broken");
        if (req.body == "slow") std::this_thread::sleep_for(600ms);
        return ScriptedServer::Answer(201, "taken");
      });
  int closed_port;
  {
    Loopback gone(Answer);
    closed_port = gone.port();
  }
  struct Case {
    std::string body;
    std::string url;
    int status;
    int attempts;
    int seen;  // by the server
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  const Case cases[] = {
      {"busy twice", server.Url("/rows"), 201, 3, 3},
      {"too many", server.Url("/rows"), 429, 3, 3},
      {"broken", server.Url("/rows"), 500, 1, 1},
      {"slow", server.Url("/rows"), 503, 1, 1},  // timed out: it may have been taken
      {"refused", refused, 503, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ClientOptions options = NoProxyOptions();
    options.response_timeout = 300ms;
    options.retry = {.attempts = 3, .max_delay = 0s};
    base::Result<PostResult> r = MakeClient(c.url, kHeaders, options)->DoPost(c.body);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.value.status_code, c.status);
    EXPECT_EQ(r.value.attempts, c.attempts);
    std::this_thread::sleep_for(400ms);  // the slow post's answer is over
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen[c.body], c.seen);
  }
}

// A post waiting for its next try holds back the later posts of its
// patient, never those of others; it waits as long as Retry-After says.
TEST(CurlClientTest, APostWaitingToGoAgainHoldsBackItsPatientAlone) {
  std::mutex mu;
  std::vector<std::string> arrivals;
  Loopback<ScriptedServer> server(
      [](const httplib::Request&, httplib::Response&) {},
      [&](const ScriptedServer::Request& req) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(mu);
        arrivals.push_back(req.body);
        const bool first_try = std::count(arrivals.begin(), arrivals.end(), req.body) == 1;
        if (req.body == "a1" && first_try) {
          return ScriptedServer::Answer(503, "busy", "Retry-After: 1\r\n");
        }
        return ScriptedServer::Answer(201, req.body);
      });
  ClientOptions options = NoProxyOptions();
  options.max_in_flight = 2;
  options.retry = {.attempts = 2, .max_delay = 5s};
  const std::vector<std::string> bodies = {"a1", "a2", "b1", "b2", "b3"};
  const std::vector<std::string> keys = {"a", "a", "b", "b", "b"};
  std::vector<Post> posts;
  for (size_t i = 0; i < bodies.size(); ++i) posts.push_back({bodies[i], keys[i]});
  std::vector<PostResult> results;
  ASSERT_TRUE(MakeClient(server.Url("/rows"), kHeaders, options)->DoPosts(posts, &results).ok());
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_EQ(results[i].status_code, 201) << bodies[i];
    EXPECT_EQ(results[i].attempts, i == 0 ? 2 : 1) << bodies[i];
  }
  // b went on while a1 waited, and a2 went only after a1's second try.
  ASSERT_EQ(arrivals.size(), 6u);
  EXPECT_EQ((std::vector<std::string>(arrivals.end() - 2, arrivals.end())),
            (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(std::count(arrivals.begin(), arrivals.end() - 2, "b3"), 1);
}

// A server that closes each kept-alive connection when a second request
// comes on it, before any answer: what a server does that retires idle
// connections just as the client reuses one. The request never got an
// answer, so it goes out again on a new connection; and that holds however
// often it has happened before on the same client.
TEST(CurlClientTest, ARequestWhoseKeptAliveConnectionClosedUnansweredGoesAgainEveryTime) {
  Loopback<ScriptedServer> server(
      [](const httplib::Request&, httplib::Response&) {},
      [](const ScriptedServer::Request& req) -> std::optional<std::string> {
        if (req.on_connection > 1) return std::nullopt;
        return ScriptedServer::Answer(201, req.body);
      });
  for (int window : {1, 4}) {
    SCOPED_TRACE(window);
    ClientOptions options = NoProxyOptions();
    options.max_in_flight = window;
    std::unique_ptr<Client> client = MakeClient(server.Url("/rows"), kHeaders, options);
    for (int round = 0; round < 5; ++round) {
      std::vector<std::string> bodies;
      std::vector<Post> posts;
      bodies.reserve(8);
      posts.reserve(8);
      for (int i = 0; i < 8; ++i) bodies.push_back(std::to_string(round) + "." + std::to_string(i));
      for (const std::string& body : bodies) posts.push_back({body, body});
      std::vector<PostResult> results;
      ASSERT_TRUE(client->DoPosts(posts, &results).ok());
      for (size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(results[i].status_code, 201) << bodies[i] << ": " << results[i].cause;
        EXPECT_EQ(results[i].message, bodies[i]);
      }
    }
  }
}

// The server behind the window tests. A post's body says what to do with
// it: "<index> <key> <delay in ms> <answer>", the answer a status, "307"
// redirecting to /final (which answers 201 with "final " and the body),
// "drop" to hang up without a word, or "hold" to answer 201 only once the
// test calls Release (or after ten seconds). It records how many posts it
// held at once, whether two of one key overlapped, and the order posts
// arrived in.
class WindowServer {
 public:
  WindowServer()
      : server_([](const httplib::Request&, httplib::Response&) {},
                [this](const ScriptedServer::Request& r) { return Serve(r); }) {}

  std::string Url() const { return server_.Url("/rows"); }
  int MaxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }
  bool KeysOverlapped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_overlapped_;
  }
  // Indexes of the posts in the order they arrived (a post sent again after
  // a hang-up arrives twice).
  std::vector<int> Arrivals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }
  // Lets the posts told to "hold" be answered.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    release_.notify_all();
  }

 private:
  std::optional<std::string> Serve(const ScriptedServer::Request& req) {
    if (req.target == "/final") return ScriptedServer::Answer(201, "final " + req.body);
    std::istringstream in(req.body);
    int index = 0;
    std::string key;
    int delay_ms = 0;
    std::string answer;
    in >> index >> key >> delay_ms >> answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      keys_overlapped_ = keys_overlapped_ || keys_in_flight_.contains(key);
      keys_in_flight_.insert(key);
      arrivals_.push_back(index);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (answer == "hold") release_.wait_for(lock, 10s, [this] { return released_; });
      --in_flight_;
      keys_in_flight_.erase(keys_in_flight_.find(key));
    }
    if (answer == "drop") return std::nullopt;
    if (answer == "307") return ScriptedServer::Answer(307, "moved", "Location: /final\r\n");
    if (answer == "hold") return ScriptedServer::Answer(201, req.body);
    return ScriptedServer::Answer(std::stoi(answer), req.body);
  }

  Loopback<ScriptedServer> server_;
  mutable std::mutex mu_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  bool keys_overlapped_ = false;
  std::multiset<std::string> keys_in_flight_;
  std::vector<int> arrivals_;
  std::condition_variable release_;
  bool released_ = false;
};

// One post of a window test.
struct Planned {
  std::string key;
  int delay_ms;
  std::string answer = "201";
};

// The bodies of planned posts, and the posts over them.
struct Batch {
  explicit Batch(const std::vector<Planned>& planned) {
    for (size_t i = 0; i < planned.size(); ++i) {
      bodies.push_back(std::to_string(i) + " " + planned[i].key + " " +
                       std::to_string(planned[i].delay_ms) + " " + planned[i].answer);
    }
    for (size_t i = 0; i < planned.size(); ++i) posts.push_back({bodies[i], planned[i].key});
  }
  std::vector<std::string> bodies;
  std::vector<Post> posts;
};

std::unique_ptr<Client> WindowClient(const WindowServer& server, int window) {
  ClientOptions options = NoProxyOptions();
  options.max_in_flight = window;
  return MakeClient(server.Url(), kHeaders, options);
}

TEST(CurlClientWindowTest, ResultsKeepTheOrderOfThePostsWhateverOrderAnswersCome) {
  WindowServer server;
  std::vector<Planned> planned;
  planned.reserve(8);
  for (int i = 0; i < 8; ++i) planned.push_back({"k" + std::to_string(i), 80 - 10 * i});
  Batch batch(planned);
  std::vector<PostResult> results;
  ASSERT_TRUE(WindowClient(server, 4)->DoPosts(batch.posts, &results).ok());
  ASSERT_EQ(results.size(), planned.size());
  for (size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(results[i].status_code, 201) << i;
    EXPECT_EQ(results[i].message, batch.bodies[i]) << i;
    EXPECT_FALSE(results[i].failed) << i;
  }
}

TEST(CurlClientWindowTest, StepsGiveTheOutcomesInOrderOnceEachAndThoseBeforeItAreIn) {
  WindowServer server;
  Batch batch({{"a", 0}, {"b", 0, "hold"}, {"c", 0}});
  std::unique_ptr<Client> client = WindowClient(server, 3);
  std::vector<PostResult> results;
  ASSERT_TRUE(client->StartPosts(batch.posts, &results).ok());
  ASSERT_EQ(results.size(), 3u);
  // The first outcome comes while the second post is held; the third, even
  // once answered, waits behind it.
  size_t done = client->ContinuePosts(false);
  while (done == 0) done = client->ContinuePosts(true);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(results[0].message, batch.bodies[0]);
  server.Release();
  while (done < 3) done = client->ContinuePosts(true);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(client->ContinuePosts(true), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].status_code, 201) << i;
    EXPECT_EQ(results[i].message, batch.bodies[i]) << i;
  }
}

TEST(CurlClientWindowTest, TheServerHoldsAsManyPostsAtOnceAsTheWindowAndNeverMore) {
  for (int window : {1, 3, 6}) {
    SCOPED_TRACE(window);
    WindowServer server;
    std::vector<Planned> planned;
    planned.reserve(12);
    for (int i = 0; i < 12; ++i) planned.push_back({"k" + std::to_string(i), 60});
    Batch batch(planned);
    std::vector<PostResult> results;
    ASSERT_TRUE(WindowClient(server, window)->DoPosts(batch.posts, &results).ok());
    EXPECT_EQ(server.MaxInFlight(), window);
    EXPECT_EQ(server.Arrivals().size(), planned.size());
    for (const PostResult& r : results) EXPECT_EQ(r.status_code, 201);
  }
}

TEST(CurlClientWindowTest, PostsOfOneKeyGoOneAfterAnotherInTheirOrderWhileOthersGoAhead) {
  WindowServer server;
  const std::vector<Planned> planned = {{"a", 30}, {"a", 10}, {"a", 10}, {"b", 30},
                                        {"c", 10}, {"a", 10}, {"b", 10}, {"c", 10}};
  Batch batch(planned);
  std::vector<PostResult> results;
  ASSERT_TRUE(WindowClient(server, 4)->DoPosts(batch.posts, &results).ok());
  for (const PostResult& r : results) EXPECT_EQ(r.status_code, 201);
  EXPECT_FALSE(server.KeysOverlapped());
  const std::vector<int> arrivals = server.Arrivals();
  std::map<std::string, std::vector<int>> by_key;
  for (int i : arrivals) by_key[planned[i].key].push_back(i);
  EXPECT_EQ(by_key["a"], (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(by_key["b"], (std::vector<int>{3, 6}));
  EXPECT_EQ(by_key["c"], (std::vector<int>{4, 7}));
  // The first post of b did not wait behind the second of a.
  auto position = [&](int i) {
    return std::find(arrivals.begin(), arrivals.end(), i) - arrivals.begin();
  };
  EXPECT_LT(position(3), position(1));
}

TEST(CurlClientWindowTest, MixedAnswersAndRedirectsInOneWindow) {
  WindowServer server;
  const std::vector<Planned> planned = {{"a", 40, "201"}, {"b", 10, "400"}, {"c", 30, "307"},
                                        {"d", 0, "500"},  {"e", 20, "201"}, {"f", 10, "307"},
                                        {"g", 0, "400"},  {"h", 5, "307"},  {"i", 0, "201"}};
  Batch batch(planned);
  std::vector<PostResult> results;
  ASSERT_TRUE(WindowClient(server, 4)->DoPosts(batch.posts, &results).ok());
  ASSERT_EQ(results.size(), planned.size());
  for (size_t i = 0; i < planned.size(); ++i) {
    SCOPED_TRACE(i);
    const bool redirected = planned[i].answer == "307";
    const int status = redirected ? 201 : std::stoi(planned[i].answer);
    EXPECT_EQ(results[i].status_code, status);
    EXPECT_EQ(results[i].message, (redirected ? "final " : "") + batch.bodies[i]);
    EXPECT_EQ(results[i].failed, status != 201);
  }
}

TEST(CurlClientWindowTest, AConnectionHungUpFailsOnlyItsPostAndTheBatchGoesOn) {
  WindowServer server;
  std::vector<Planned> planned;
  planned.reserve(10);
  for (int i = 0; i < 10; ++i) {
    planned.push_back({"k" + std::to_string(i), 10 * (i % 3), i == 2 || i == 6 ? "drop" : "201"});
  }
  Batch batch(planned);
  std::unique_ptr<Client> client = WindowClient(server, 4);
  std::vector<PostResult> results;
  ASSERT_TRUE(client->DoPosts(batch.posts, &results).ok());
  ASSERT_EQ(results.size(), planned.size());
  for (size_t i = 0; i < planned.size(); ++i) {
    SCOPED_TRACE(i);
    const bool dropped = planned[i].answer == "drop";
    EXPECT_EQ(results[i].status_code, dropped ? 503 : 201);
    EXPECT_EQ(results[i].message, dropped ? kConnectionFailure : batch.bodies[i]);
    EXPECT_EQ(results[i].failed, dropped);
  }
  // The client goes on with its next batch.
  Batch next({{"k0", 0}});
  ASSERT_TRUE(client->DoPosts(next.posts, &results).ok());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].message, next.bodies[0]);
}

// nginx retires an HTTP/2 connection after keepalive_requests requests with
// GOAWAY; requests already sent on it beyond its last stream are refused,
// and new ones cannot start on it. A window of posts meets that every few
// requests here, as a send of thousands of rows meets it behind nginx's
// default of 1,000: every post must still go through, each exactly once.
TEST(CurlClientHttp2Test, PostsGoThroughAServerThatRetiresConnectionsEveryFewRequests) {
  if (std::string why = testutil::NginxFront::Missing(); !why.empty()) GTEST_SKIP() << why;
  std::mutex mu;
  std::map<std::string, int> arrivals;
  Loopback<ScriptedServer> upstream(
      [](const httplib::Request&, httplib::Response&) {},
      [&](const ScriptedServer::Request& req) -> std::optional<std::string> {
        {
          std::lock_guard<std::mutex> lock(mu);
          ++arrivals[req.body];
        }
        return ScriptedServer::Answer(201, req.body);
      });
  testutil::NginxFront front({.upstream_port = upstream.port(), .keepalive_requests = 5});
  ASSERT_TRUE(front.Ready()) << front.Problem();
  constexpr int kPosts = 300;
  for (int window : {4, 16}) {
    SCOPED_TRACE(window);
    ClientOptions options = NoProxyOptions();
    options.max_in_flight = window;
    options.ca_file = front.CaFile().string();
    std::unique_ptr<Client> client = MakeClient(front.Url("/rows"), kHeaders, options);
    std::vector<std::string> bodies;
    bodies.reserve(kPosts);
    for (int i = 0; i < kPosts; ++i)
      bodies.push_back(std::to_string(window) + "." + std::to_string(i));
    // In shares, as the send pipeline hands them over.
    for (size_t from = 0; from < bodies.size(); from += 100) {
      std::vector<Post> posts;
      for (size_t i = from; i < from + 100; ++i) posts.push_back({bodies[i], bodies[i]});
      std::vector<PostResult> results;
      ASSERT_TRUE(client->DoPosts(posts, &results).ok());
      for (size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(results[i].status_code, 201) << bodies[from + i] << ": " << results[i].cause;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& body : bodies) EXPECT_EQ(arrivals[body], 1) << body;
  }
  // The posts went over HTTP/2, on connections retired every five requests.
  std::set<std::string> connections;
  for (const std::string& line : front.AccessLog()) {
    EXPECT_NE(line.find(" HTTP/2.0 POST /rows "), std::string::npos) << line;
    connections.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_GE(connections.size(), 2u * kPosts / 5);
}

// A key and a certificate for "localhost" alone, made for this run.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
      GTEST_SKIP() << "no openssl command to make a certificate";
  }
  testutil::TempDir dir_;
};

TEST_F(TlsTest, CertificateIsVerifiedAgainstTrustedRootsAndHostName) {
  const std::string cert = (dir_ / "cert.pem").string();
  Loopback<httplib::SSLServer> server(Answer, cert.c_str(), (dir_ / "key.pem").string().c_str());
  struct Case {
    std::string name;
    std::string host;
    std::string ca_file;
    int status;
  };
  const Case cases[] = {
      {"trusted", "localhost", cert, 201},
      {"self-signed, system roots", "localhost", "", 503},
      {"other host name", "127.0.0.1", cert, 503},
  };
  // What an operator is told of the two refusals.
  const std::string causes[] = {"", "SSL certificate problem", "127.0.0.1"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ClientOptions options = NoProxyOptions();
    options.ca_file = c.ca_file;
    base::Result<PostResult> r =
        MakeClient(server.Url("/final", c.host, "https"), kHeaders, options)->DoPost(kBody);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value.status_code, c.status);
    if (causes[i].empty()) {
      EXPECT_EQ(r.value.cause, "");
    } else {
      EXPECT_THAT(r.value.cause, testing::HasSubstr(causes[i]));
    }
  }
  // Only the trusted handshake went on to a request.
  EXPECT_EQ(server.seen().size(), 1u);
}

// A check of the endpoint verifies the certificate exactly as a post does,
// and sends no request at all, not even to a trusted server.
TEST_F(TlsTest, ConnectionCheckVerifiesAsAPostDoesAndSendsNothing) {
  const std::string cert = (dir_ / "cert.pem").string();
  Loopback<httplib::SSLServer> server(Answer, cert.c_str(), (dir_ / "key.pem").string().c_str());
  struct Case {
    std::string name;
    std::string host;
    std::string ca_file;
    std::string cause;  // "" for reachable
  };
  const Case cases[] = {
      {"trusted", "localhost", cert, ""},
      {"self-signed, system roots", "localhost", "", "SSL certificate problem"},
      {"other host name", "127.0.0.1", cert, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = NoProxyOptions();
    options.ca_file = c.ca_file;
    const ConnectionCheck check =
        MakeClient(server.Url("/final", c.host, "https"), kHeaders, options)->CheckConnection();
    EXPECT_EQ(check.reachable, c.cause.empty()) << check.cause;
    if (c.cause.empty()) {
      EXPECT_EQ(check.cause, "");
    } else {
      EXPECT_THAT(check.cause, testing::HasSubstr(c.cause));
    }
  }
  EXPECT_TRUE(server.seen().empty());
}

// The check reaches the endpoint through the proxy a post would take, sends
// no request to a server that listens, and tells in words what fails.
TEST(CurlClientTest, ConnectionCheckGoesAsAPostWouldAndNamesWhatFails) {
  Loopback proxy([](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy.port());
  Loopback listening(Answer);
  struct Case {
    std::string name;
    ProxyEnv env;
    std::string url;
    std::string cause;    // a part of it; "" for reachable
    std::string proxied;  // what the proxy saw; "" for nothing
  };
  const Case cases[] = {
      {"listening", {}, listening.Url("/rows"), "", ""},
      {"nothing listening", {}, "http://127.0.0.1:9/rows", "connect", ""},
      {"https through proxy",
       {proxy_host, "", ""},
       "https://192.0.2.1:9/",
       "CONNECT",
       "CONNECT 192.0.2.1:9"},
      {"not a URL", {}, "http://127.0.0.1:1/a b", "not a valid URL", ""},
      {"no scheme a post takes", {}, "ftp://127.0.0.1/", "not an http or https URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = NoProxyOptions();
    options.proxy_env = c.env;
    options.connect_timeout = 500ms;
    const size_t proxied_before = proxy.seen().size();
    const ConnectionCheck check = MakeClient(c.url, kHeaders, options)->CheckConnection();
    EXPECT_EQ(check.reachable, c.cause.empty()) << check.cause;
    if (c.cause.empty()) {
      EXPECT_EQ(check.cause, "");
    } else {
      EXPECT_THAT(check.cause, testing::HasSubstr(c.cause));
    }
    const std::vector<Seen> proxied = proxy.seen();
    if (c.proxied.empty()) {
      EXPECT_EQ(proxied.size(), proxied_before);
    } else {
      ASSERT_EQ(proxied.size(), proxied_before + 1);
      EXPECT_EQ(proxied.back().method + " " + proxied.back().target, c.proxied);
      // The configured headers, the token among them, stay off the proxy.
      EXPECT_EQ(proxied.back().headers.count("Authorization"), 0u);
    }
  }
  EXPECT_TRUE(listening.seen().empty());
}

}  // namespace
}  // namespace webservice
