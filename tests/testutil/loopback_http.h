// HTTP servers on 127.0.0.1 for the tests and benchmarks of the web service
// client: cpp-httplib servers that record what they are sent.
#pragma once

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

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
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) return true;
    }
    return false;
  }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A server on 127.0.0.1 at a free port, run on a thread of its own, that
// records every request and answers GET and POST through one handler.
// ServerType may be httplib::SSLServer (its arguments follow the handler) or
// DroppingServer. Stops when destroyed.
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
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// A bare HTTP/1.1 server for answers cpp-httplib cannot give, and for many
// connections at once (it serves up to kConnections together). It reads the
// requests of each kept-alive connection (head, and a body of the length
// Content-Length gives) and hands each to its script, which returns the
// whole answer to write, or nothing to hang up the connection without a
// word. The script runs on the connection's thread and may wait there.
class ScriptedServer : public httplib::Server {
 public:
  static constexpr size_t kConnections = 64;
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    // 1 for the first request of its connection, 2 for the next, and so on.
    int on_connection = 0;
  };
  using Script = std::function<std::optional<std::string>(const Request&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    new_task_queue = [] { return new httplib::ThreadPool(kConnections); };
  }

  // An answer with the status, a Content-Length and the body.
  static std::string Answer(int status, std::string_view body, std::string_view headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(headers) + "\r\n" + std::string(body);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    std::string got;
    int requests = 0;
    auto read_more = [&] {
      char buf[4096];
      ssize_t n = httplib::detail::read_socket(sock, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    for (;;) {
      size_t head_end;
      while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) return Close(sock);
      }
      Request req;
      req.on_connection = ++requests;
      const std::string head = got.substr(0, head_end + 2);
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 17));
      }
      while (got.size() < head_end + 4 + length) {
        if (!read_more()) return Close(sock);
      }
      req.body = got.substr(head_end + 4, length);
      got.erase(0, head_end + 4 + length);
      std::optional<std::string> answer = script_(req);
      if (!answer) return Close(sock);
      for (size_t sent = 0; sent < answer->size();) {
        ssize_t n =
            httplib::detail::send_socket(sock, answer->data() + sent, answer->size() - sent, 0);
        if (n <= 0) return Close(sock);
        sent += static_cast<size_t>(n);
      }
    }
  }

  static bool Close(socket_t sock) {
    httplib::detail::close_socket(sock);
    return true;
  }

  Script script_;
};

}  // namespace testutil
