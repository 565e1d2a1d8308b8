// kelvane-receiver as the demo and the benchmarks start it, posted to by the
// real web service client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "platform/connection_limits.h"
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
  int Port() const { return std::stoi(port_); }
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
    ASSERT_TRUE(r.err.ok()) << r.err.message() << " " << receiver.Url("/rows");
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

// One kept-alive connection of a client that sends its request and reads the
// answer later, as courier's window of posts in flight does.
class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts connecting to 127.0.0.1:port without waiting; false when the
  // system refuses at once.
  bool Start(int port, std::string request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    unsent_ = std::move(request);
    return fd_ >= 0 && (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                        errno == EINPROGRESS);
  }
  int fd() const { return fd_; }
  bool Sent() const { return unsent_.empty(); }
  // Sends what it can of the request once the connection is writable.
  bool SendMore() {
    const ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    unsent_.erase(0, static_cast<size_t>(n));
    return true;
  }
  // Reads what has arrived; false when the connection is closed or broken.
  bool ReadMore() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    answer_.append(buf, static_cast<size_t>(n));
    return n > 0;
  }
  // Whether the answer is complete: its head and the body its
  // Content-Length announces.
  bool Answered() const {
    const size_t head_end = answer_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const size_t at = answer_.find("Content-Length: ");
    const size_t length = at < head_end ? std::stoul(answer_.substr(at + 16)) : 0;
    return answer_.size() >= head_end + 4 + length;
  }
  const std::string& answer() const { return answer_; }
  std::string Body() const { return answer_.substr(answer_.find("\r\n\r\n") + 4); }

 private:
  int fd_ = -1;
  std::string unsent_;
  std::string answer_;
};

// Polls the connections that want (POLLOUT: those with a request left to
// send; POLLIN: those not yet answered) and lets act handle each that is
// ready, until none wants anything or the deadline passes. Returns how many
// still want something then.
template <typename Wants, typename Act>
size_t PollUntil(std::vector<RawConnection>& conns, short events, Wants wants, Act act,
                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<RawConnection*> of;
    for (RawConnection& c : conns) {
      if (!wants(c)) continue;
      fds.push_back({c.fd(), events, 0});
      of.push_back(&c);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) return fds.size();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !act(*of[i])) return fds.size();
    }
  }
}

// Each post in flight has a kept-alive connection of its own, so the receiver
// must answer as many connections at once as a client keeps requests in
// flight, however many: here a thousand, every one with its request sent
// before any answer is read, and every connection held open until all are
// answered.
TEST(ReceiverTest, AnswersAThousandConnectionsAtOnce) {
  constexpr int kConnections = 1000;
  base::Error raised = platform::RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.message();
  testutil::TempDir dir;
  Receiver receiver(dir, {});
  ASSERT_TRUE(receiver.ready());
  // A bound on the whole exchange, far above what it takes, so that a
  // receiver that serves a few connections at a time fails instead of
  // keeping the test waiting for ever.
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  std::vector<RawConnection> conns(kConnections);
  std::set<std::string> bodies_sent;
  for (int i = 0; i < kConnections; ++i) {
    const std::string body = R"({"fields":{"record_id":")" + std::to_string(i) + R"("}})";
    bodies_sent.insert(Json(body));
    ASSERT_TRUE(conns[i].Start(receiver.Port(),
                               "POST /rows HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body))
        << "connection " << i << ": " << std::strerror(errno);
  }
  const size_t unsent = PollUntil(
      conns, POLLOUT, [](const RawConnection& c) { return !c.Sent(); },
      [](RawConnection& c) { return c.SendMore(); }, deadline);
  ASSERT_EQ(unsent, 0u) << "requests not sent in time";
  const size_t unanswered = PollUntil(
      conns, POLLIN, [](const RawConnection& c) { return !c.Answered(); },
      [](RawConnection& c) { return c.ReadMore(); }, deadline);
  ASSERT_EQ(unanswered, 0u) << "connections left without an answer";

  std::set<std::string> ids;
  for (const RawConnection& c : conns) {
    ASSERT_TRUE(c.answer().starts_with("HTTP/1.1 201 ")) << c.answer();
    ids.insert(c.Body());
  }
  std::set<std::string> bodies_logged;
  for (const std::string& line : receiver.LogLines()) {
    const size_t at = line.find(R"(,"body":)");
    ASSERT_NE(at, std::string::npos) << line;
    bodies_logged.insert(line.substr(at + 8, line.size() - 1 - (at + 8)));
  }
  std::set<std::string> ids_given;
  for (int n = 1; n <= kConnections; ++n) {
    ids_given.insert(R"({"status":"created","id":)" + std::to_string(n) + "}");
  }
  EXPECT_EQ(ids, ids_given);
  EXPECT_EQ(receiver.LogLines().size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(bodies_logged, bodies_sent);
  EXPECT_EQ(receiver.Stop(SIGTERM).exit_status, 0);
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
