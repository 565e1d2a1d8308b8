// One request and its answer over a TCP connection of its own, bounded in
// time: for a short question to a server (what a SQL Server offers in its
// first message), not for a session.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Connects to host (a name, an IPv4 or an IPv6 address) on port, sends
// request, then reads until bytes_missing, given everything read so far,
// returns 0. Fails when the connection cannot be made, the peer closes it
// first, more than 64 KiB arrive, or timeout_seconds pass. The connection is
// closed before the call returns.
base::Result<std::string> TcpExchange(const std::string& host, int port, std::string_view request,
                                      const std::function<size_t(std::string_view)>& bytes_missing,
                                      int timeout_seconds);

// The system's words for an error number of the network calls: errno on
// POSIX; on Windows a Winsock code, or errno below the Winsock codes. The C
// library's strerror knows no Winsock code ("Unknown error").
std::string SocketErrorText(int code);

}  // namespace platform
