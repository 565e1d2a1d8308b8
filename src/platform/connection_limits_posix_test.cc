// The limits a server of many connections lifts, read back from the system.
#include "platform/connection_limits.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(ConnectionLimitsTest, OpenFileLimitRisesToTheHardLimit) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  // Lowered first (always allowed), so that there is something to raise.
  struct rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  base::Error err = RaiseOpenFileLimit();
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Already at the hard limit: nothing to do, and no error.
  lowered.rlim_cur = before.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_TRUE(RaiseOpenFileLimit().ok());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Linux reports a listening socket's queue in TCP_INFO: its length in
// tcpi_sacked, the connections waiting in it in tcpi_unacked.
TEST(ConnectionLimitsTest, ListenQueueLengthens) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The queue cpp-httplib's servers listen with.
  ASSERT_EQ(::listen(fd, 5), 0);
  base::Error err = LengthenListenQueue(fd);
  tcp_info info = {};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  ::close(fd);
  ASSERT_TRUE(err.ok()) << err.message();
  // The system caps the length at its own setting (net.core.somaxconn),
  // 4096 on current kernels and 128 on old ones.
  EXPECT_GE(info.tcpi_sacked, 128u);
  EXPECT_FALSE(LengthenListenQueue(-1).ok());
}

}  // namespace
}  // namespace platform
