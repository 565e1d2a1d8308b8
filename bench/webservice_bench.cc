// The web service client against servers on 127.0.0.1:
//
// - posts of one row over the client's one kept-alive connection, against
//   the baseline of a new client (so a new connection) for every post;
// - one answer of 100 MB read whole: time, and the growth of the process's
//   peak memory (Linux only), against the baseline of copying 100 MB in
//   memory;
// - batches (DoPosts) to a server that answers every post after 20 ms: 4,000
//   posts naming 2,000 patients, each twice in a row, with a window of 16,
//   against a window of 1 over the first 200 posts of the same batch (the
//   whole batch one at a time would take 80 s);
// - the same 4,000 posts to a server that answers at once, with the default
//   window, against wrk posting the same body over one connection for 3 s
//   (wrk -t1 -c1 -d3s; skipped with a message when wrk is not installed).
//
//   webservice_bench [posts] [benchmark flags]   posts: default 2000, for
//                                                the first measurement
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testutil/loopback_http.h"
#include "testutil/temp_dir.h"
#include "webservice/curl_client.h"
#include "wrk_rate.h"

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

constexpr int kBatchPosts = 4000;
constexpr int kSlowWindow = 16;
constexpr int kOneAtATimePosts = 200;
constexpr auto kAnswerDelay = std::chrono::milliseconds(20);
constexpr char kCreated[] = R"({"status":"created","id":1})";

// The body of a row naming record_id.
std::string RowOf(const std::string& record_id) {
  return R"({"id":"","facilityId":"","fields":{"patient_age":"47","record_id":")" + record_id +
         R"(","sex":"F","visit_date":"06/30/2024"}})";
}

// A batch of posts naming half as many patients, each twice in a row.
struct Batch {
  explicit Batch(int size) {
    for (int i = 0; i < size; ++i) {
      keys.push_back(std::to_string(100000 + i / 2));
      bodies.push_back(RowOf(keys.back()));
    }
    for (int i = 0; i < size; ++i) posts.push_back({bodies[i], keys[i]});
  }
  std::vector<std::string> keys;
  std::vector<std::string> bodies;
  std::vector<webservice::Post> posts;
};

// Posts the first posts of the batch in each iteration with a client of
// this window; *rate gets the posts per second over all iterations.
void PostBatch(benchmark::State& state, const std::string& url, int window, int posts,
               double* rate) {
  static const Batch kBatch(kBatchPosts);
  const std::span<const webservice::Post> batch(kBatch.posts.data(), static_cast<size_t>(posts));
  webservice::ClientOptions options;  // no proxies
  options.max_in_flight = window;
  std::unique_ptr<webservice::Client> client = webservice::NewCurlClient(url, kHeaders, options);
  std::vector<webservice::PostResult> results;
  double seconds = 0;
  int64_t done = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    base::Error err = client->DoPosts(batch, &results);
    seconds += Seconds(start);
    for (const webservice::PostResult& r : results) {
      if (r.status_code != 201) err = base::Error("a post failed", base::ErrorKind::kIO);
    }
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    done += posts;
  }
  state.counters["posts/s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  *rate = static_cast<double>(done) / seconds;
}

void NoHandler(const httplib::Request&, httplib::Response&) {}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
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
  if (copy.size() != kLargeAnswer) return 1;
  client.reset();

  using testutil::ScriptedServer;
  testutil::Loopback<ScriptedServer> slow(NoHandler, [](const ScriptedServer::Request&) {
    std::this_thread::sleep_for(kAnswerDelay);
    return std::optional<std::string>(ScriptedServer::Answer(201, kCreated));
  });
  testutil::Loopback<ScriptedServer> quick(NoHandler, [](const ScriptedServer::Request&) {
    return std::optional<std::string>(ScriptedServer::Answer(201, kCreated));
  });
  double slow_window = 0;
  double slow_one = 0;
  double quick_default = 0;
  const std::string window_name =
      "DoPosts/answer_after_20ms/window:" + std::to_string(kSlowWindow) +
      "/posts:" + std::to_string(kBatchPosts);
  benchmark::RegisterBenchmark(window_name.c_str(),
                               [&](benchmark::State& state) {
                                 PostBatch(state, slow.Url("/rows"), kSlowWindow, kBatchPosts,
                                           &slow_window);
                               })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  const std::string one_name =
      "DoPosts/answer_after_20ms/window:1/posts:" + std::to_string(kOneAtATimePosts);
  benchmark::RegisterBenchmark(one_name.c_str(),
                               [&](benchmark::State& state) {
                                 PostBatch(state, slow.Url("/rows"), 1, kOneAtATimePosts,
                                           &slow_one);
                               })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  const std::string quick_name =
      "DoPosts/answer_at_once/window:" + std::to_string(webservice::kDefaultMaxInFlight) +
      "/posts:" + std::to_string(kBatchPosts);
  benchmark::RegisterBenchmark(quick_name.c_str(),
                               [&](benchmark::State& state) {
                                 PostBatch(state, quick.Url("/rows"),
                                           webservice::kDefaultMaxInFlight, kBatchPosts,
                                           &quick_default);
                               })
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (slow_window > 0 && slow_one > 0) {
    std::printf(
        "answer after 20 ms   window %d %8.0f posts/s   window 1 %8.0f posts/s   ratio %.1fx   "
        "(goal: window %d >= 500 posts/s)\n",
        kSlowWindow, slow_window, slow_one, slow_window / slow_one, kSlowWindow);
  }
  const double wrk = bench::WrkRate(quick.Url("/rows"), kRow, "t");
  if (wrk < 0) {
    std::printf("wrk row skipped: wrk is not installed or did not run (apt-get install wrk)\n");
  } else if (quick_default > 0) {
    std::printf(
        "answer at once   client, window %d %8.0f posts/s   wrk -t1 -c1, one connection %8.0f "
        "requests/s   ratio client/wrk %.2f\n",
        webservice::kDefaultMaxInFlight, quick_default, wrk, quick_default / wrk);
  }
  return 0;
}
