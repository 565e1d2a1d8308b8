// The libcurl client against real servers on 127.0.0.1: cpp-httplib servers
// run on threads of the test, recording every request they are sent.
#include "webservice/curl_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil/temp_dir.h"
#include "webservice/header_rules.h"

namespace webservice {
namespace {

using namespace std::chrono_literals;

// A request as the server read it.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // Names as they arrived, values in arrival order per name.
  std::multimap<std::string, std::string> headers;
  int remote_port = 0;

  std::vector<std::string> Values(const std::string& exact_name) const {
    std::vector<std::string> out;
    auto [from, to] = headers.equal_range(exact_name);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
  }
  // Whether any header has this name in any letter case.
  bool Has(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (CanonicalHeaderName(n) == CanonicalHeaderName(name)) return true;
    }
    return false;
  }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A server on 127.0.0.1 at a free port, answering every method through one
// handler, or dropping every connection unanswered. Stops when destroyed.
template <typename ServerType = httplib::Server>
class Loopback {
 public:
  template <typename... Args>
  explicit Loopback(Handler handler, Args&&... server_args)
      : server_(std::forward<Args>(server_args)...) {
    auto record_and_answer = [this, handler](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      handler(req, res);
    };
    server_.Get(".*", record_and_answer);
    server_.Post(".*", record_and_answer);
    // CONNECT and methods without a handler are recorded before routing.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (req.method == "CONNECT") Record(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  ServerType& server() { return server_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1",
                  const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Record(const httplib::Request& req) {
    Seen s{req.method, req.target, req.body, {}, req.remote_port};
    for (const auto& [n, v] : req.headers) {
      // cpp-httplib adds the addresses of the connection as headers.
      if (n.find('_') == std::string::npos) s.headers.emplace(n, v);
    }
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
  }

  ServerType server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Reads what arrives first on each connection, keeps it, then closes the
// connection without an answer.
class DroppingServer : public httplib::Server {
 public:
  std::string received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    std::string got;
    char buf[4096];
    ssize_t n;
    while (got.find("\r\n\r\n") == std::string::npos &&
           (n = httplib::detail::read_socket(sock, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_ += got;
    }
    httplib::detail::close_socket(sock);
    return true;
  }

  mutable std::mutex mu_;
  std::string received_;
};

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
    EXPECT_EQ(r.value.statusCode, c.status);
    EXPECT_EQ(r.value.message, c.message);
    EXPECT_EQ(r.value.failed, c.status != 201);
  }
}

TEST(CurlClientTest, GetAfterRedirectCarriesNoBody) {
  Loopback server(Answer);
  ASSERT_EQ(MakeClient(server.Url("/status/302"))->DoPost(kBody).value.statusCode, 201);
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].Has("Content-Length"));
  EXPECT_EQ(seen[1].Values("Authorization"), std::vector<std::string>{"Bearer secret-token"});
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
    ASSERT_EQ(MakeClient(first.Url("/post"), headers)->DoPost(kBody).value.statusCode, 201);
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
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", kHeaders},
      {"dropped", dropping.Url("/created"), kHeaders},
      {"empty endpoint", "", kHeaders},
      {"other scheme", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", kHeaders},
      {"no scheme", "127.0.0.1:" + std::to_string(server.port()) + "/created", kHeaders},
      {"no host", "http://", kHeaders},
      {"blank in header name", server.Url("/created"), {{"X Key", "v"}}},
      {"empty header name", server.Url("/created"), {{"", "v"}}},
      {"line feed in header value", server.Url("/created"), {{"X-Key", "a\nInjected: 1"}}},
      {"name not resolved", "http://kelvane.invalid/", kHeaders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client = MakeClient(c.url, c.headers);
    for (int post = 0; post < 2; ++post) {
      base::Result<PostResult> r = client->DoPost(kBody);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_EQ(r.value.statusCode, 503);
      EXPECT_EQ(r.value.message, kConnectionFailure);
      EXPECT_TRUE(r.value.failed);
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
  ASSERT_EQ(MakeClient(server.Url("/created"), headers)->DoPost(body).value.statusCode, 201);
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
  EXPECT_EQ(MakeClient(raw.Url("/rows"), headers)->DoPost(kBody).value.statusCode, 503);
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
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client->DoPost(kBody).value.statusCode, 201);
  // Redirects on the same server go over the same connection too.
  ASSERT_EQ(MakeClient(server.Url("/chain/3"))->DoPost(kBody).value.statusCode, 201);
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
    EXPECT_EQ(r.value.statusCode, c.status);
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
  ::setenv("HTTP_PROXY", proxy_host.c_str(), 1);
  std::unique_ptr<Client> client = NewClient("http://192.0.2.1:9/rows", kHeaders);
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(client->DoPost(kBody).value.statusCode, 201);
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://192.0.2.1:9/rows");
}

TEST(CurlClientTest, UnreadableBodyIsAnError) {
  Loopback server(Answer);
  base::Result<PostResult> r = MakeClient(server.Url("/partial"))->DoPost(kBody);
  ASSERT_FALSE(r.err.ok());
  EXPECT_EQ(r.err.kind(), base::ErrorKind::kIO);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = NoProxyOptions();
    options.ca_file = c.ca_file;
    base::Result<PostResult> r =
        MakeClient(server.Url("/final", c.host, "https"), kHeaders, options)->DoPost(kBody);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value.statusCode, c.status);
  }
  // Only the trusted handshake went on to a request.
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace webservice
