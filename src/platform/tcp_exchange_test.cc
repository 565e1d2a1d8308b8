// TcpExchange against a loopback listener run by the test: an answer in
// pieces, a peer that closes or stays silent, a port that refuses.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/tcp_exchange.h"

namespace platform {
namespace {

#ifndef _WIN32
// A listener on a free loopback port that serves one connection with
// serve(fd), on a thread of its own.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string ReadSome(int fd, size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// Answers are whole once they hold a line feed.
size_t UpToLineFeed(std::string_view got) { return got.find('\n') == got.npos ? 1 : 0; }

TEST(TcpExchangeTest, SendsTheRequestAndReadsTheWholeAnswer) {
  std::string request_seen;
  {
    OneShotServer server([&](int fd) {
      request_seen = ReadSome(fd, 5);
      (void)!::write(fd, "hel", 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)!::write(fd, "lo\nignored", 10);
    });
    base::Result<std::string> got =
        TcpExchange("127.0.0.1", server.port(), "ping?", UpToLineFeed, 10);
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    // Read no further than the answer asks.
    EXPECT_EQ(got.value, "hello\n");
  }
  EXPECT_EQ(request_seen, "ping?");
}

TEST(TcpExchangeTest, FailuresNameWhereAndWhy) {
  const std::string host = "127.0.0.1";
  {
    OneShotServer closing([](int fd) { ReadSome(fd, 1); });
    base::Result<std::string> got = TcpExchange(host, closing.port(), "x", UpToLineFeed, 10);
    EXPECT_EQ(got.err.message(), "answer from 127.0.0.1:" + std::to_string(closing.port()) +
                                     ": the connection was closed");
  }
  {
    OneShotServer silent([](int fd) { ReadSome(fd, 100); });
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = TcpExchange(host, silent.port(), "x", UpToLineFeed, 1);
    EXPECT_EQ(got.err.message(),
              "answer from 127.0.0.1:" + std::to_string(silent.port()) + ": timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    OneShotServer endless([](int fd) {
      const std::string chunk(4096, 'a');
      for (int i = 0; i < 32; ++i) {
        if (::write(fd, chunk.data(), chunk.size()) < 0) return;
      }
    });
    base::Result<std::string> got = TcpExchange(host, endless.port(), "x", UpToLineFeed, 10);
    EXPECT_EQ(got.err.message(),
              "answer from 127.0.0.1:" + std::to_string(endless.port()) + " is too long");
  }
  base::Result<std::string> refused = TcpExchange(host, 1, "x", UpToLineFeed, 10);
  EXPECT_EQ(refused.err.message(), "connect 127.0.0.1:1: Connection refused");
  base::Result<std::string> unknown =
      TcpExchange("no-such-host.invalid", 1433, "x", UpToLineFeed, 10);
  EXPECT_TRUE(unknown.err.message().starts_with("look up no-such-host.invalid: "))
      << unknown.err.message();
}
#endif

}  // namespace
}  // namespace platform
