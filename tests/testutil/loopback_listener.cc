#include "testutil/loopback_listener.h"

#ifndef _WIN32

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace testutil {

std::string LoopbackConnection::Read(size_t n) {
  std::string got;
  char buf[256];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool LoopbackConnection::Write(std::string_view data) {
  while (!data.empty()) {
    // No SIGPIPE when the peer has gone: the test sees false instead.
    const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  // Wakes an accept that still waits.
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

LoopbackListener::LoopbackListener(Serve serve) : LoopbackListener() {
  thread_ = std::thread([this, serve = std::move(serve)] {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    LoopbackConnection connection(conn);
    serve(connection);
    ::close(conn);
  });
}

}  // namespace testutil

#endif  // _WIN32
