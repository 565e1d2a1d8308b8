// kelvane-receiver: a stand-in for Kelvane's web service, for the demo, the
// end-to-end tests and the benchmarks. It listens on 127.0.0.1 only.
//
//   kelvane-receiver [options]          (--name VALUE or --name=VALUE)
//     --port N             port to listen on; 0, the default, takes a free one
//     --log FILE           appends one JSON line per request received, flushed
//                          before the answer goes out:
//                          {"n":1,"method":"POST","target":"/rows",
//                           "headers":[["Accept","application/json"],...],
//                           "body":"..."}
//     --status N           answers with status N instead of 201
//     --body TEXT          answers with TEXT instead of
//                          {"status":"created","id":<n>}
//     --fail-every N       answers every Nth request with 500 and
//                          {"status":"error","id":<n>}
//     --redirect CODE:URL  answers every request whose path is not URL's path
//                          with status CODE and "Location: URL"; requests for
//                          URL's path get the usual answer
//     --delay-ms N         waits N milliseconds before each answer
//     --drop               closes every connection once the request has come,
//                          answering nothing (logged with "dropped":true)
//     --gzip               compresses answers with gzip for requests that
//                          accept it
//     --help               prints this list
//
// <n> counts requests from 1. When ready the receiver prints one line,
// "listening on 127.0.0.1:<port>", and flushes it. It serves every connection
// that comes, all at once, each on a thread of its own (as many as the process
// may hold open: it raises its open-file limit as far as the system lets it).
// Connections are kept alive between requests (up to 5 idle seconds). SIGINT
// or SIGTERM stops it at once with exit status 0, connections still open or
// not; a bad option prints the usage line with exit status 2.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/connection_limits.h"
#include "platform/env.h"
#include "textformat/json_writer.h"

namespace {

constexpr char kUsage[] =
    "usage: kelvane-receiver [--port N] [--log FILE] [--status N] [--body TEXT]\n"
    "                        [--fail-every N] [--redirect CODE:URL] [--delay-ms N]\n"
    "                        [--drop] [--gzip]\n";
constexpr char kHost[] = "127.0.0.1";
constexpr char kContentType[] = "application/json; charset=utf-8";
constexpr int kFailStatus = 500;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 1'000'000;
constexpr std::chrono::milliseconds kStopPoll{20};
constexpr std::chrono::milliseconds kStopGrace{300};

// Set by the signal handler, which can reach no other state.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void OnStopSignal(int) { stop_requested = 1; }

struct Options {
  int port = 0;
  std::string log_path;
  int status = 201;
  std::optional<std::string> body;
  int fail_every = 0;
  int redirect_status = 0;
  std::string redirect_url;
  std::string redirect_path;
  int delay_ms = 0;
  bool drop = false;
  bool gzip = false;
};

std::optional<int> ParseCount(std::string_view text, int max) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// The path part of a URL: what follows the authority of an absolute URL, up
// to a query; a relative URL is its own path.
std::string PathOf(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    size_t path = url.find('/', scheme_end + 3);
    url = path == std::string_view::npos ? "/" : url.substr(path);
  }
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Reads the options; returns nullopt (after a line on standard error) when
// they do not make sense.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string name(arg), value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    auto count = [&](int max, int* out) {
      std::optional<int> v = take() ? ParseCount(value, max) : std::nullopt;
      if (v) *out = *v;
      return v.has_value();
    };
    bool ok = true;
    if (name == "--port") {
      ok = count(65535, &o.port);
    } else if (name == "--log") {
      ok = take() && !value.empty();
      o.log_path = value;
    } else if (name == "--status") {
      ok = count(599, &o.status) && o.status >= 100;
    } else if (name == "--body") {
      ok = take();
      o.body = value;
    } else if (name == "--fail-every") {
      ok = count(1'000'000'000, &o.fail_every) && o.fail_every > 0;
    } else if (name == "--redirect") {
      ok = take();
      size_t colon = value.find(':');
      std::optional<int> code =
          colon == std::string::npos ? std::nullopt : ParseCount(value.substr(0, colon), 399);
      ok = ok && code && *code >= 300 && colon + 1 < value.size();
      if (ok) {
        o.redirect_status = *code;
        o.redirect_url = value.substr(colon + 1);
        o.redirect_path = PathOf(o.redirect_url);
      }
    } else if (name == "--delay-ms") {
      ok = count(3'600'000, &o.delay_ms);
    } else if (name == "--drop" && !has_value) {
      o.drop = true;
    } else if (name == "--gzip" && !has_value) {
      o.gzip = true;
    } else if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "kelvane-receiver: bad option %s\n", argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

// The request log: one JSON line per request, each flushed when written.
class RequestLog {
 public:
  bool Open(const std::string& path) {
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "ab");
    return file_ != nullptr;
  }
  ~RequestLog() { Close(); }

  // Flushes and closes the file; later requests are counted, not logged.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  // Gives the request its number and logs it.
  long Add(std::string_view method, std::string_view target, const httplib::Headers& headers,
           std::string_view body, bool dropped) {
    std::lock_guard<std::mutex> lock(mu_);
    long n = ++count_;
    if (file_ == nullptr) return n;
    std::string line = "{\"n\":" + std::to_string(n) + ",\"method\":";
    textformat::AppendJsonString(&line, method);
    line += ",\"target\":";
    textformat::AppendJsonString(&line, target);
    line += ",\"headers\":[";
    bool first = true;
    for (const auto& [name, value] : headers) {
      line += first ? "[" : ",[";
      first = false;
      textformat::AppendJsonString(&line, name);
      line += ",";
      textformat::AppendJsonString(&line, value);
      line += "]";
    }
    line += "],\"body\":";
    textformat::AppendJsonString(&line, body);
    line += dropped ? ",\"dropped\":true}\n" : "}\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    return n;
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  long count_ = 0;
};

// Serves each connection on a thread of its own. A kept-alive connection
// holds its thread while it waits for its next request, so a fixed number of
// threads (cpp-httplib's own pool has 8 on a small machine) would leave every
// connection beyond that number unserved until one of them closed. A thread
// whose connection has closed waits for the next one; a new thread starts
// only when none waits.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > waiting_) {
      // Counted as waiting from now on, so that the next connection does not
      // start a thread of its own while this one starts.
      ++waiting_;
      threads_.emplace_back([this] { Work(); });
    } else {
      ready_.notify_one();
    }
  }

  // Lets every thread end once its connection is done, and waits for them.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutting_down_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !jobs_.empty() || shutting_down_; });
      if (jobs_.empty()) return;
      --waiting_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++waiting_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;
  bool shutting_down_ = false;
  // Every thread started; only the listening thread touches it.
  std::vector<std::thread> threads_;
};

// cpp-httplib's server, made to take many connections at once: a thread for
// each, and a queue of connections waiting to be accepted as long as the
// system allows (cpp-httplib listens with room for 5).
class Server : public httplib::Server {
 public:
  Server() {
    new_task_queue = [] { return new ThreadPerConnection; };
  }

  // Once bound.
  base::Error LengthenListenQueue() { return platform::LengthenListenQueue(svr_sock_); }
};

// Takes each connection's request and closes the connection unanswered.
class DroppingServer : public Server {
 public:
  explicit DroppingServer(RequestLog* log) : log_(log) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    char buf[8192];
    ssize_t n = httplib::detail::read_socket(sock, buf, sizeof buf, 0);
    std::string_view head(buf, n > 0 ? static_cast<size_t>(n) : 0);
    std::string_view line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
    log_->Add(line.substr(0, sp1),
              sp2 == line.npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1), {}, "",
              true);
    httplib::detail::close_socket(sock);
    return true;
  }

  RequestLog* log_;
};

std::string Gzip(const std::string& text) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  gz.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
  return out;
}

void Answer(const Options& o, RequestLog* log, const httplib::Request& req,
            httplib::Response& res) {
  long n = log->Add(req.method, req.target, req.headers, req.body, false);
  if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
  std::string body;
  if (o.redirect_status != 0 && req.path != o.redirect_path) {
    res.status = o.redirect_status;
    res.set_header("Location", o.redirect_url);
  } else if (o.fail_every > 0 && n % o.fail_every == 0) {
    res.status = kFailStatus;
    body = "{\"status\":\"error\",\"id\":" + std::to_string(n) + "}";
  } else {
    res.status = o.status;
    body = o.body ? *o.body : "{\"status\":\"created\",\"id\":" + std::to_string(n) + "}";
  }
  if (o.gzip && req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
    body = Gzip(body);
    res.set_header("Content-Encoding", "gzip");
  }
  // A content type that cpp-httplib does not compress on its own.
  res.set_content(body, kContentType);
}

int Run(const Options& o) {
  RequestLog log;
  if (!log.Open(o.log_path)) {
    std::fprintf(stderr, "kelvane-receiver: cannot open %s\n", o.log_path.c_str());
    return 1;
  }
  if (base::Error err = platform::RaiseOpenFileLimit(); !err.ok()) {
    // Fewer connections at once, then; not a reason to stop.
    std::fprintf(stderr, "kelvane-receiver: %s\n", err.message().c_str());
  }
  std::unique_ptr<Server> server;
  if (o.drop) {
    server = std::make_unique<DroppingServer>(&log);
  } else {
    server = std::make_unique<Server>();
  }
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    Answer(o, &log, req, res);
  };
  server->Get(".*", handler)
      .Post(".*", handler)
      .Put(".*", handler)
      .Patch(".*", handler)
      .Delete(".*", handler);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  // Without it, an answer written in two pieces waits for the client's
  // delayed acknowledgement.
  server->set_tcp_nodelay(true);

  int port = o.port;
  if (port == 0) {
    port = server->bind_to_any_port(kHost);
  } else if (!server->bind_to_port(kHost, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "kelvane-receiver: cannot listen on %s:%d\n", kHost, o.port);
    return 1;
  }
  if (base::Error err = server->LengthenListenQueue(); !err.ok()) {
    // New connections wait longer in a burst, then.
    std::fprintf(stderr, "kelvane-receiver: %s\n", err.message().c_str());
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::atomic<bool> listening_ended = false;
  // Stops the server once a signal came; stop() is repeated because a stop
  // before the server has begun to listen is lost. The server's workers wait
  // out the idle time of kept-alive connections before they end; rather than
  // waiting that long, the receiver closes its log and ends at once.
  std::thread stopper([&] {
    while (stop_requested == 0 && !listening_ended) {
      std::this_thread::sleep_for(kStopPoll);
    }
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!listening_ended) {
      server->stop();
      if (std::chrono::steady_clock::now() > deadline) {
        log.Close();
        std::_Exit(0);
      }
      std::this_thread::sleep_for(kStopPoll);
    }
  });
  platform::WriteStdout("listening on " + std::string(kHost) + ":" + std::to_string(port) + "\n");
  server->listen_after_bind();
  listening_ended = true;
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return Run(*options);
}
