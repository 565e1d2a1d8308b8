/*
 * Raises two system limits, on open files and on the queue of a listening socket, and turns a
 * failed call into an error with the system's words.
 */
#include "platform/connection_limits.h"

#ifndef _WIN32

#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace platform {

base::Error RaiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Error(std::string("getrlimit: ") + std::strerror(errno), base::ErrorKind::kIO);
  }
  if (limit.rlim_cur == limit.rlim_max) return base::Error();
  // Only the soft limit is changed; a process may raise it up to the hard one without extra
  // rights.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Error(std::string("setrlimit: ") + std::strerror(errno), base::ErrorKind::kIO);
  }
  return base::Error();
}

base::Error LengthenListenQueue(int listening_socket) {
  // Listening again on a listening socket only sets the length of its queue.
  if (::listen(listening_socket, SOMAXCONN) != 0) {
    return base::Error(std::string("listen: ") + std::strerror(errno), base::ErrorKind::kIO);
  }
  return base::Error();
}

}  // namespace platform

#endif  // _WIN32
