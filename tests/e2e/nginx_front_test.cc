// The nginx front of the web client's tests (testutil/nginx_front.h), checked
// with curl's command-line tool: posts reach the upstream over HTTP/2, and a
// connection retired after keepalive_requests leaves later posts unharmed.
#include "testutil/nginx_front.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"

namespace {

constexpr int kPosts = 10;

// curl's arguments for one invocation that posts body to each URL in turn,
// printing "<HTTP version> <status> <new connections>" per post.
std::vector<std::string> CurlPosts(const testutil::NginxFront& front,
                                   const std::vector<std::string>& urls) {
  std::vector<std::string> args = {"-q",
                                   "--noproxy",
                                   "*",
                                   "--http2",
                                   "--cacert",
                                   front.CaFile().string(),
                                   "-sS",
                                   "-d",
                                   "row",
                                   "-w",
                                   "%{http_version} %{response_code} %{num_connects}\n"};
  for (const std::string& url : urls) args.insert(args.end(), {"-o", "/dev/null", url});
  return args;
}

TEST(NginxFrontTest, PassesPostsOverHttp2AndRetiresConnections) {
  if (std::string why = testutil::NginxFront::Missing(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir;
  if (e2e::RunProgram("curl", {"--version"}, dir.path(), "").exit_status != 0) {
    GTEST_SKIP() << "no curl command (Debian package curl)";
  }
  testutil::Loopback<> upstream([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"status":"created"})", "application/json");
  });
  struct Case {
    const char* name;
    int upstream_port;
    int status;
  };
  const Case kCases[] = {
      {"through the upstream", upstream.port(), 201},
      {"answered by nginx", 0, 202},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (int i = 1; i <= kPosts; ++i) urls.push_back("/rows/" + std::to_string(i));
    std::string last_url;
    {
      testutil::NginxFront front(
          {.upstream_port = c.upstream_port, .keepalive_requests = 3, .answer_status = 202});
      ASSERT_TRUE(front.Ready()) << front.Problem();
      for (std::string& url : urls) url = front.Url(url);
      last_url = urls.back();
      e2e::RunResult r = e2e::RunProgram("curl", CurlPosts(front, urls), dir.path(), "");
      ASSERT_EQ(r.exit_status, 0) << r.err;
      std::istringstream lines(r.out);
      int posts = 0, connections = 0, new_connections = 0;
      for (std::string version; lines >> version;) {
        int status = 0;
        lines >> status >> new_connections;
        EXPECT_EQ(version, "2");
        EXPECT_EQ(status, c.status);
        ++posts;
        connections += new_connections;
      }
      EXPECT_EQ(posts, kPosts) << r.out;
      // nginx retired each connection after its third post: posts 1, 4, 7
      // and 10 each opened a new one.
      EXPECT_EQ(connections, 4) << r.out << front.ErrorLog();
    }
    // Once the front is gone, nothing of it (no worker either) still
    // listens: curl's status 7 is "Failed to connect".
    e2e::RunResult after =
        e2e::RunProgram("curl", {"-q", "--noproxy", "*", "-sS", last_url}, dir.path(), "");
    EXPECT_EQ(after.exit_status, 7) << after.err;
  }
  std::vector<testutil::Seen> seen = upstream.seen();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosts));
  std::set<int> upstream_connections;
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/rows/" + std::to_string(i + 1));
    EXPECT_EQ(seen[i].body, "row");
    upstream_connections.insert(seen[i].remote_port);
  }
  // One upstream connection, kept alive, carried them all.
  EXPECT_EQ(upstream_connections.size(), 1u);
}

}  // namespace
