// A TCP listener on a free port of 127.0.0.1, for tests of what connects to
// a server: a port that accepts connections and never answers, or a server
// of one connection that a test scripts byte by byte. POSIX only: the tests
// that use it run on Linux, and the Windows test build leaves it out.
#pragma once

#ifndef _WIN32

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace testutil {

// One accepted connection, handed to the function given to ServeOne.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int fd) : fd_(fd) {}

  // Reads until n bytes have arrived, the peer closes or a read fails;
  // returns what arrived.
  std::string Read(size_t n);
  // Writes all of data; false when the connection is gone.
  bool Write(std::string_view data);

 private:
  int fd_;
};

class LoopbackListener {
 public:
  using Serve = std::function<void(LoopbackConnection&)>;

  // Listens at once, with room for 16 connections that wait to be accepted
  // (the system completes them meanwhile). Ends the process when no port
  // can be had: a test cannot go on without one.
  LoopbackListener();
  // Listens as above, and accepts one connection on a thread of its own to
  // run serve on it; the connection is closed when serve returns.
  explicit LoopbackListener(Serve serve);
  // Stops listening, so that an accept still waiting gives up, then waits
  // for the connection being served to be done.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testutil

#endif  // _WIN32
