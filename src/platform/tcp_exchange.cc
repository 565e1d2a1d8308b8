/*
 * Performs one request and answer over a fresh TCP connection under a single deadline. TcpExchange
 * starts the network, lets Connect try the host's addresses in turn, sends the request and then
 * reads until the caller's bytes_missing returns 0. Sockets are non-blocking: a call that cannot
 * go on yet returns at once, and WaitFor sleeps until the socket is ready or the deadline passes.
 * The two platform sections supply the same small set of helpers, so the code after them is
 * written once.
 */
#include "platform/tcp_exchange.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h before windows.h, which would bring the old winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <system_error>

namespace platform {
namespace {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxAnswerBytes = size_t{64} * 1024;

// Clamped at 0, because poll takes a negative timeout as no limit; after the deadline the socket
// is still checked once, without waiting.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;

int LastError() { return ::WSAGetLastError(); }
std::string ErrorText(int code) { return std::system_category().message(code); }
void CloseSocket(Socket s) { ::closesocket(s); }
bool InProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
bool Again(int code) { return code == WSAEWOULDBLOCK; }

Error SetNonBlocking(Socket s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0)
    return Error("socket: " + ErrorText(LastError()), base::ErrorKind::kIO);
  return Error();
}

// Waits until s can be written (write) or read; false at the deadline. A
// failed connect shows as an exception on Windows.
bool WaitFor(Socket s, bool write, Clock::time_point deadline) {
  fd_set fds, errs;
  FD_ZERO(&fds);
  FD_ZERO(&errs);
  FD_SET(s, &fds);
  FD_SET(s, &errs);
  const int ms = MillisLeft(deadline);
  // 2500 ms becomes 2 s and 500000 microseconds.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  // Winsock ignores select's first argument. A socket found only in errs also counts as ready;
  // Connect then reads the cause from SO_ERROR.
  return ::select(0, write ? nullptr : &fds, write ? &fds : nullptr, &errs, &tv) > 0;
}

int SendSome(Socket s, const char* data, size_t n) {
  return ::send(s, data, static_cast<int>(n), 0);
}
int ReceiveSome(Socket s, char* buf, size_t n) { return ::recv(s, buf, static_cast<int>(n), 0); }

// Winsock counts its users; each exchange is one.
class NetworkUse {
 public:
  NetworkUse() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~NetworkUse() {
    if (ok_) ::WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;

int LastError() { return errno; }
std::string ErrorText(int code) { return std::strerror(code); }
void CloseSocket(Socket s) { ::close(s); }
bool InProgress(int code) { return code == EINPROGRESS; }
// EINTR counts too: an interrupted send or receive is tried again.
bool Again(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

Error SetNonBlocking(Socket s) {
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error("socket: " + ErrorText(errno), base::ErrorKind::kIO);
  }
  return Error();
}

bool WaitFor(Socket s, bool write, Clock::time_point deadline) {
  pollfd p{s, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    // The time left is worked out anew after each interruption, so repeated signals cannot stretch
    // the wait past the deadline.
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

int SendSome(Socket s, const char* data, size_t n) {
  // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which by default
  // ends the process; with it the send fails with an ordinary error.
  return static_cast<int>(::send(s, data, n, MSG_NOSIGNAL));
}
int ReceiveSome(Socket s, char* buf, size_t n) { return static_cast<int>(::recv(s, buf, n, 0)); }

class NetworkUse {
 public:
  bool ok() const { return true; }
};
#endif

// Owns the socket for a scope and closes it on every return; copying is barred, since two owners
// would close the same descriptor twice.
class SocketCloser {
 public:
  explicit SocketCloser(Socket s) : s_(s) {}
  ~SocketCloser() {
    if (s_ != kNoSocket) CloseSocket(s_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  Socket s_;
};

// A connected socket to one of the host's addresses, or the last failure.
Result<Socket> Connect(const std::string& host, int port, Clock::time_point deadline,
                       const std::string& where) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return {kNoSocket, Error("look up " + host + ": " + ::gai_strerror(rc), base::ErrorKind::kIO)};
  }
  // Replaced by each failed attempt, so the caller gets the reason of the last address tried.
  Error last("connect " + where + ": no address", base::ErrorKind::kIO);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == kNoSocket) {
      last = Error("socket: " + ErrorText(LastError()), base::ErrorKind::kIO);
      continue;
    }
    if (Error err = SetNonBlocking(s); !err.ok()) {
      CloseSocket(s);
      last = err;
      continue;
    }
    int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    // Saved at once, since a later call may overwrite the system's last error.
    int code = rc == 0 ? 0 : LastError();
    if (rc != 0 && InProgress(code)) {
      // All addresses share the deadline: once it has passed, a pending connect to a later address
      // gets only an immediate check.
      if (!WaitFor(s, true, deadline)) {
        CloseSocket(s);
        last = Error("connect " + where + ": timed out", base::ErrorKind::kIO);
        continue;
      }
      // A writable socket means only that the attempt has finished; SO_ERROR tells how, with 0 for
      // success.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len);
      code = so_error;
    }
    if (code != 0) {
      CloseSocket(s);
      last = Error("connect " + where + ": " + ErrorText(code), base::ErrorKind::kIO);
      continue;
    }
    ::freeaddrinfo(found);
    return {s, Error()};
  }
  ::freeaddrinfo(found);
  return {kNoSocket, last};
}

}  // namespace

base::Result<std::string> TcpExchange(const std::string& host, int port, std::string_view request,
                                      const std::function<size_t(std::string_view)>& bytes_missing,
                                      int timeout_seconds) {
  const std::string where = host + ":" + std::to_string(port);
  NetworkUse network;
  if (!network.ok())
    return {"", Error("connect " + where + ": the network is not available", base::ErrorKind::kIO)};
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  Result<Socket> connected = Connect(host, port, deadline, where);
  if (!connected.err.ok()) return {"", connected.err};
  const Socket s = connected.value;
  // Declared after network, so it is destroyed first and the socket is closed before WSACleanup
  // runs.
  SocketCloser closer(s);

  // One send may take only part: if 3 of 5 bytes go, the next call starts at the fourth.
  size_t sent = 0;
  while (sent < request.size()) {
    const int n = SendSome(s, request.data() + sent, request.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int code = LastError();
    if (n < 0 && Again(code)) {
      if (!WaitFor(s, true, deadline))
        return {"", Error("send to " + where + ": timed out", base::ErrorKind::kIO)};
      continue;
    }
    return {"", Error("send to " + where + ": " + ErrorText(code), base::ErrorKind::kIO)};
  }

  std::string answer;
  char buf[4096];
  for (size_t missing = bytes_missing(answer); missing > 0; missing = bytes_missing(answer)) {
    // A callback that asks for 1 byte at a time can gather exactly 65536 bytes; asking for one
    // more makes 65537 and fails before reading.
    if (answer.size() + missing > kMaxAnswerBytes) {
      return {"", Error("answer from " + where + " is too long", base::ErrorKind::kIO)};
    }
    // With 5000 bytes missing this asks for 4096, with 10 for just 10, so bytes beyond the answer
    // are left unread.
    const int n = ReceiveSome(s, buf, missing < sizeof buf ? missing : sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Zero means the peer closed while bytes were still missing, so the partial answer is dropped.
    if (n == 0) {
      return {"",
              Error("answer from " + where + ": the connection was closed", base::ErrorKind::kIO)};
    }
    const int code = LastError();
    if (!Again(code)) {
      return {"", Error("receive from " + where + ": " + ErrorText(code), base::ErrorKind::kIO)};
    }
    if (!WaitFor(s, false, deadline)) {
      return {"", Error("answer from " + where + ": timed out", base::ErrorKind::kIO)};
    }
  }
  return {std::move(answer), Error()};
}

std::string SocketErrorText(int code) {
#ifdef _WIN32
  // Below the Winsock codes the number is the C library's errno.
  if (code < WSABASEERR) return std::strerror(code);
#endif
  return ErrorText(code);
}

}  // namespace platform
