// The web service client against a server on 127.0.0.1:
//
// - posts of one row over the client's one kept-alive connection, against
//   the baseline of a new client (so a new connection) for every post;
// - one answer of 100 MB read whole: time, and the growth of the process's
//   peak memory (Linux only), against the baseline of copying 100 MB in
//   memory.
//
//   webservice_bench [posts]          default: 2000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "testutil/loopback_http.h"
#include "webservice/curl_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLargeAnswer = 100u << 20;
constexpr size_t kPiece = 64u << 10;
constexpr char kRow[] =
    R"({"id":"","facilityId":"","fields":{"patient_age":"47","record_id":"100001",)"
    R"("sex":"F","visit_date":"06/30/2024"}})";
const std::map<std::string, std::string> kHeaders = {{"Authorization", "Bearer t"},
                                                     {"Accept", "application/json"}};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident memory of this process in MB, from /proc (Linux only).
double PeakMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The server: 201 for posts; the large answer streamed in pieces, so that
// the server holds only one piece at a time.
void Answer(const httplib::Request& req, httplib::Response& res) {
  res.status = 201;
  if (req.path != "/large") {
    res.set_content(R"({"status":"created","id":1})", "application/octet-stream");
    return;
  }
  res.set_content_provider(kLargeAnswer, "application/octet-stream",
                           [](size_t offset, size_t length, httplib::DataSink& sink) {
                             static const std::string kPieceText(kPiece, 'x');
                             sink.write(kPieceText.data(), std::min(length, kPiece));
                             (void)offset;
                             return true;
                           });
}

bool Post(webservice::Client* client) {
  base::Result<webservice::PostResult> r = client->DoPost(kRow);
  return r.err.ok() && r.value.status_code == 201;
}

}  // namespace

int main(int argc, char** argv) {
  int posts = argc > 1 ? std::atoi(argv[1]) : 2000;
  testutil::Loopback server(Answer);
  webservice::ClientOptions options;  // no proxies
  const std::string url = server.Url("/rows");

  auto start = Clock::now();
  {
    std::unique_ptr<webservice::Client> client = webservice::NewCurlClient(url, kHeaders, options);
    for (int i = 0; i < posts; ++i) {
      if (!Post(client.get())) return std::fprintf(stderr, "post failed\n"), 1;
    }
  }
  double reused = Seconds(start) / posts;
  start = Clock::now();
  for (int i = 0; i < posts; ++i) {
    std::unique_ptr<webservice::Client> client = webservice::NewCurlClient(url, kHeaders, options);
    if (!Post(client.get())) return std::fprintf(stderr, "post failed\n"), 1;
  }
  double fresh = Seconds(start) / posts;
  std::printf(
      "%d posts   one kept-alive connection %8.1f us/post   new connection each %8.1f "
      "us/post   ratio %.2fx\n",
      posts, reused * 1e6, fresh * 1e6, fresh / reused);

  double peak_before = PeakMegabytes();
  start = Clock::now();
  std::unique_ptr<webservice::Client> client =
      webservice::NewCurlClient(server.Url("/large"), kHeaders, options);
  base::Result<webservice::PostResult> r = client->DoPost(kRow);
  double read_secs = Seconds(start);
  if (!r.err.ok() || r.value.message.size() != kLargeAnswer) {
    return std::fprintf(stderr, "large answer not read whole\n"), 1;
  }
  double peak_growth = PeakMegabytes() - peak_before;
  start = Clock::now();
  std::string copy(r.value.message);
  double copy_secs = Seconds(start);
  std::printf(
      "100 MB answer   read %.3f s   peak memory +%.0f MB   copy in memory %.3f s   "
      "ratio %.1fx\n",
      read_secs, peak_growth, copy_secs, read_secs / copy_secs);
  return copy.size() == kLargeAnswer ? 0 : 1;
}
