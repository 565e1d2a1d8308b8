// What a server of many connections at once asks of the system: the stand-in
// web service (tools/kelvane-receiver), and the tests that open that many
// connections to it. POSIX only: both run on Linux.
#pragma once

#ifndef _WIN32

#include "base/error.h"

namespace platform {

// Lets the process hold as many files and sockets open at once as the system
// allows it: the soft limit (often 1024) is raised to the hard one.
base::Error RaiseOpenFileLimit();

// Lets the listening socket keep as many connections waiting to be accepted
// as the system allows (SOMAXCONN). A burst of connections beyond a short
// queue is not refused but left to the clients to try again, after a second
// and then ever longer.
base::Error LengthenListenQueue(int listening_socket);

}  // namespace platform

#endif  // _WIN32
