// TcpExchange against a loopback listener run by the test: an answer in
// pieces, a peer that closes or stays silent, a port that refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp_exchange.h"
#include "testutil/loopback_listener.h"

namespace platform {
namespace {

#ifndef _WIN32
using testutil::LoopbackConnection;
using testutil::LoopbackListener;

// Answers are whole once they hold a line feed.
size_t UpToLineFeed(std::string_view got) { return got.find('\n') == got.npos ? 1 : 0; }

// The answer arrives in two writes 50 ms apart. UpToLineFeed asks for one byte at a time, so the
// client takes six bytes and stops before "ignored".
TEST(TcpExchangeTest, SendsTheRequestAndReadsTheWholeAnswer) {
  // Declared outside the block so that it outlives the listener, whose handler writes to it.
  std::string request_seen;
  {
    LoopbackListener server([&](LoopbackConnection& c) {
      request_seen = c.Read(5);
      c.Write("hel");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.Write("lo\nignored");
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
    // Takes the one-byte request and returns without sending a line feed, so the client still
    // wants a byte when the connection ends.
    LoopbackListener closing([](LoopbackConnection& c) { c.Read(1); });
    base::Result<std::string> got = TcpExchange(host, closing.port(), "x", UpToLineFeed, 10);
    EXPECT_EQ(got.err.message(), "answer from 127.0.0.1:" + std::to_string(closing.port()) +
                                     ": the connection was closed");
  }
  {
    // Asks for 100 bytes although the request is one, and writes nothing, so the client's
    // one-second limit has to end the wait.
    LoopbackListener silent([](LoopbackConnection& c) { c.Read(100); });
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::string> got = TcpExchange(host, silent.port(), "x", UpToLineFeed, 1);
    EXPECT_EQ(got.err.message(),
              "answer from 127.0.0.1:" + std::to_string(silent.port()) + ": timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    LoopbackListener endless([](LoopbackConnection& c) {
      const std::string chunk(4096, 'a');
      // 32 chunks of 4096 bytes make 131072, twice the 65536 allowed; a write may fail once the
      // client has gone, which ends the loop early.
      for (int i = 0; i < 32; ++i) {
        if (!c.Write(chunk)) return;
      }
    });
    base::Result<std::string> got = TcpExchange(host, endless.port(), "x", UpToLineFeed, 10);
    EXPECT_EQ(got.err.message(),
              "answer from 127.0.0.1:" + std::to_string(endless.port()) + " is too long");
  }
  base::Result<std::string> refused = TcpExchange(host, 1, "x", UpToLineFeed, 10);
  // Relies on nothing listening on port 1 of the loopback address.
  EXPECT_EQ(refused.err.message(), "connect 127.0.0.1:1: Connection refused");
  // The .invalid domain is reserved and does not resolve; the text after the prefix is the
  // resolver's own, so only the prefix is compared.
  base::Result<std::string> unknown =
      TcpExchange("no-such-host.invalid", 1433, "x", UpToLineFeed, 10);
  EXPECT_TRUE(unknown.err.message().starts_with("look up no-such-host.invalid: "))
      << unknown.err.message();
}
#endif

}  // namespace
}  // namespace platform
