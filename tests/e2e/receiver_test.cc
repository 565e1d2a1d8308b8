// kelvane-receiver as the demo and the benchmarks start it, posted to by the
// real web service client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "testutil/temp_dir.h"
#include "textformat/json_writer.h"
#include "webservice/client.h"

namespace {

using namespace std::chrono_literals;

constexpr char kBody[] = R"({"id":"","facilityId":"","fields":{"record_id":"100001"}})";
const std::map<std::string, std::string> kHeaders = {{"Authorization", "Bearer t0ken"},
                                                     {"Accept", "application/json"}};

// A receiver started with args, ready for posts.
class Receiver {
 public:
  Receiver(const testutil::TempDir& dir, std::vector<std::string> args)
      : log_(dir / "requests.jsonl") {
    args.insert(args.end(), {"--log", log_.string()});
    child_ = std::make_unique<e2e::ChildProcess>(e2e::ReceiverPath(), args, dir.path());
    std::optional<size_t> at = child_->WaitForOutput("listening on 127.0.0.1:", 10s);
    std::optional<size_t> end = at ? child_->WaitForOutput("\n", 10s, *at) : std::nullopt;
    if (end) port_ = child_->out().substr(*at, *end - 1 - *at);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  bool ready() const { return !port_.empty(); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string text = testutil::ReadFileOrDie(log_);
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(text.substr(from, nl - from));
    }
    return lines;
  }
  e2e::RunResult Stop(int sig) {
    child_->Kill(sig);
    return child_->Finish();
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<e2e::ChildProcess> child_;
  std::string port_;
};

std::string Json(std::string_view s) {
  std::string out;
  textformat::AppendJsonString(&out, s);
  return out;
}

TEST(ReceiverTest, LogsEachPostAndAnswersCreated) {
  testutil::TempDir dir;
  Receiver receiver(dir, {"--port", "0"});
  ASSERT_TRUE(receiver.ready());
  std::unique_ptr<webservice::Client> client =
      webservice::NewClient(receiver.Url("/rows"), kHeaders);
  for (int n = 1; n <= 2; ++n) {
    base::Result<webservice::PostResult> r = client->DoPost(kBody);
    ASSERT_TRUE(r.err.ok());
    EXPECT_EQ(r.value.status_code, 201);
    EXPECT_EQ(r.value.message, R"({"status":"created","id":)" + std::to_string(n) + "}");
    EXPECT_FALSE(r.value.failed);
  }
  std::vector<std::string> lines = receiver.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string& line = lines[1];
  EXPECT_TRUE(line.starts_with(R"({"n":2,"method":"POST","target":"/rows","headers":[)")) << line;
  EXPECT_TRUE(line.ends_with(R"(],"body":)" + Json(kBody) + "}")) << line;
  EXPECT_NE(line.find(R"(["Authorization","Bearer t0ken"])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(["Accept","application/json"])"), std::string::npos) << line;
  // The client still holds its connection open.
  e2e::RunResult end = receiver.Stop(SIGTERM);
  EXPECT_EQ(end.exit_status, 0) << end.err;
}

TEST(ReceiverTest, OptionsShapeTheAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    // Outcomes of two posts in a row.
    std::vector<int> statuses;
    std::vector<std::string> messages;
  };
  const std::string created1 = R"({"status":"created","id":1})";
  const std::string created2 = R"({"status":"created","id":2})";
  const Case cases[] = {
      {{"--status", "500", "--body", "busy"}, "/rows", {500, 500}, {"busy", "busy"}},
      {{"--status=200"}, "/rows", {200, 200}, {created1, created2}},
      {{"--fail-every", "2"}, "/rows", {201, 500}, {created1, R"({"status":"error","id":2})"}},
      {{"--gzip"}, "/rows", {201, 201}, {created1, created2}},
      {{"--delay-ms", "1"}, "/rows", {201, 201}, {created1, created2}},
      // The redirect and the request it leads to are counted.
      {{"--redirect", "307:/final"},
       "/rows",
       {201, 201},
       {R"({"status":"created","id":2})", R"({"status":"created","id":4})"}},
      {{"--redirect", "302:/final"}, "/final", {201, 201}, {created1, created2}},
      {{"--drop"},
       "/rows",
       {503, 503},
       {webservice::kConnectionFailure, webservice::kConnectionFailure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testutil::TempDir dir;
    Receiver receiver(dir, c.args);
    ASSERT_TRUE(receiver.ready());
    std::unique_ptr<webservice::Client> client =
        webservice::NewClient(receiver.Url(c.path), kHeaders);
    for (size_t i = 0; i < 2; ++i) {
      base::Result<webservice::PostResult> r = client->DoPost(kBody);
      ASSERT_TRUE(r.err.ok());
      EXPECT_EQ(r.value.status_code, c.statuses[i]);
      EXPECT_EQ(r.value.message, c.messages[i]);
    }
    EXPECT_FALSE(receiver.LogLines().empty());
    client.reset();
    EXPECT_EQ(receiver.Stop(SIGINT).exit_status, 0);
  }
}

// What the client hides: whether the answer came compressed, and when.
TEST(ReceiverTest, GzipCompressesAndDelayWaits) {
  struct Case {
    std::vector<std::string> args;
    std::string encoding;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {{"--port", "0"}, "", 0ms},
      {{"--gzip"}, "gzip", 0ms},
      {{"--delay-ms", "300"}, "", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testutil::TempDir dir;
    Receiver receiver(dir, c.args);
    ASSERT_TRUE(receiver.ready());
    httplib::Client client(receiver.Url(""));
    client.set_decompress(false);
    const auto start = std::chrono::steady_clock::now();
    httplib::Result res =
        client.Post("/rows", {{"Accept-Encoding", "gzip"}}, kBody, "application/json");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding);
    EXPECT_EQ(res->body.starts_with("\x1f\x8b"), c.encoding == "gzip");
    EXPECT_GE(took, c.at_least);
    EXPECT_EQ(receiver.Stop(SIGINT).exit_status, 0);
  }
}

TEST(ReceiverTest, BadOptionsAreRefused) {
  testutil::TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "x"},
                                        {"--status", "99"},
                                        {"--redirect", "200:/x"},
                                        {"--redirect", "302"},
                                        {"--fail-every", "0"},
                                        {"--unknown"},
                                        {"--drop=1"}}) {
    e2e::RunResult r = e2e::RunProgram(e2e::ReceiverPath(), args, dir.path(), "");
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: kelvane-receiver"), std::string::npos);
  }
}

}  // namespace
