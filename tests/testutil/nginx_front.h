// nginx (Debian's package) as an HTTP/2 front over TLS on 127.0.0.1, for
// tests of the web service client against a real HTTP/2 server: one that
// multiplexes posts on a connection, caps the streams open at once, and
// retires a connection after a number of requests (sending GOAWAY after the
// last of keepalive_requests).
//
// Each NginxFront is a nginx of its own: a master and its workers started
// from a configuration written into a temporary directory, which also holds
// its pid file, logs, temporary files and a throwaway certificate authority
// and server certificate (for 127.0.0.1 and localhost). Nothing of the
// system's nginx is used (no /etc/nginx, no port 80, no system service), so a
// system nginx that the package may have started is no matter.
//
//   if (std::string why = testutil::NginxFront::Missing(); !why.empty()) {
//     GTEST_SKIP() << why;
//   }
//   testutil::Loopback<> upstream(handler);
//   testutil::NginxFront front({.upstream_port = upstream.port(),
//                               .keepalive_requests = 3});
//   ASSERT_TRUE(front.Ready()) << front.Problem();
//   // post to front.Url("/rows"), trusting front.CaFile()
//
// The upstream must serve as many connections at once as nginx passes it
// requests at once (one connection per request in flight, plus idle ones kept
// for reuse): kelvane-receiver does; cpp-httplib's own pool (Loopback<>)
// serves only 8 at a time.
//
// POSIX only. Started as root, nginx's workers run as root too; otherwise as
// the user running the test. Make and destroy the object on the test's own
// thread: nginx is told to end when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace testutil {

struct NginxOptions {
  // The HTTP server on 127.0.0.1 that every request is passed to, over
  // HTTP/1.1 on kept-alive connections. 0: nginx answers every request
  // itself with answer_status and answer_body.
  int upstream_port = 0;
  // Requests one client connection carries; after the last nginx retires
  // the connection (on HTTP/2 with GOAWAY). 1000 is nginx's own default.
  int keepalive_requests = 1000;
  // Streams a client may have open at once on one HTTP/2 connection (nginx's
  // default).
  int max_concurrent_streams = 128;
  // Seconds an idle client connection is kept (nginx's default).
  int keepalive_timeout_seconds = 75;
  // Idle connections to the upstream that each worker keeps for reuse.
  int upstream_keepalive = 16;
  // The answer when there is no upstream. The body may not hold '$', which
  // nginx would take for a variable.
  int answer_status = 201;
  std::string answer_body = R"({"status":"created"})";
  int worker_processes = 1;
};

class NginxFront {
 public:
  // Why no nginx can be started here ("nginx is not installed ..."), or ""
  // when one can.
  static std::string Missing();

  // Makes the certificates, writes the configuration, starts nginx on a free
  // port and waits (up to 15 seconds) until it accepts connections. When it
  // cannot, Ready() is false and Problem() tells why.
  explicit NginxFront(const NginxOptions& options);
  // Stops nginx and its workers, and waits until they have ended.
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  bool Ready() const { return problem_.empty(); }
  // What went wrong, with nginx's error log when it got so far.
  const std::string& Problem() const { return problem_; }

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by path; host may be "localhost",
  // which the certificate names too.
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // The certificate of the authority that signed the server's: the one a
  // client must trust.
  std::filesystem::path CaFile() const { return dir_ / "ca.pem"; }

  // nginx's error log (notices and worse) as it is now.
  std::string ErrorLog() const;
  // One line per request nginx has finished, in order:
  //   <connection> <request on it> <protocol> <method> <uri> <status>
  // such as "2 1 HTTP/2.0 POST /rows 201": connection numbers count the
  // client connections nginx accepted, from 1.
  std::vector<std::string> AccessLog() const;

 private:
  // Starts nginx on port and waits until it accepts connections; false when
  // it ended instead, with problem_ set.
  bool Start(int port);
  void Stop();

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string problem_;
};

}  // namespace testutil
