#include "sqlserver/prelogin.h"

#include <gtest/gtest.h>

namespace sqlserver {
namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PreloginTest, RequestAsksForTheEncryptionConfigured) {
  const std::string require = PreloginRequest(Encryption::kRequire);
  // Header: PRELOGIN, end of message, 58 bytes, packet 1.
  EXPECT_EQ(require.substr(0, 8), Hex("1201003a00000100"));
  ASSERT_EQ(require.size(), 58u);
  // Options: version, encryption, instance, thread id, MARS, end; then
  // their values, encryption ON at payload offset 32.
  EXPECT_EQ(require.substr(8, 26), Hex("00001a0006"
                                       "0100200001"
                                       "020021000c"
                                       "03002d0004"
                                       "0400310001"
                                       "ff"));
  EXPECT_EQ(require.substr(8 + 32), Hex("01") + "MSSQLServer" +
                                        Hex("00"
                                            "00000000"
                                            "00"));
  EXPECT_EQ(PreloginRequest(Encryption::kRequest)[8 + 32], '\x00');  // ENCRYPT_OFF
  EXPECT_EQ(PreloginReplyBytesMissing(require), 0u);
}

TEST(PreloginTest, ReplyTellsTheServersEncryption) {
  // A reply as the test server sends it, with the encryption value at
  // payload offset 32.
  auto reply = [](const char* encryption) {
    return Hex("0401002500000100") + Hex("000015000601001b000102001c000103001d0000ff") +
           Hex("0f0007d00000") + Hex(encryption) + Hex("00");
  };
  struct Case {
    const char* value;
    ServerEncryption want;
  };
  const Case kCases[] = {
      {"00", ServerEncryption::kLoginOnly},
      {"01", ServerEncryption::kOn},
      {"02", ServerEncryption::kNotSupported},
      {"03", ServerEncryption::kRequired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const std::string packet = reply(c.value);
    EXPECT_EQ(PreloginReplyBytesMissing(packet), 0u);
    EXPECT_EQ(PreloginReplyBytesMissing(packet.substr(0, 5)), 3u);
    EXPECT_EQ(PreloginReplyBytesMissing(packet.substr(0, 20)), packet.size() - 20);
    base::Result<ServerEncryption> got = ParsePreloginReply(packet);
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.want);
  }
  // No encryption option: none offered, as db-lib reads it.
  base::Result<ServerEncryption> bare =
      ParsePreloginReply(Hex("0401001400000100") + Hex("0000060006ff") + Hex("0f0007d00000"));
  ASSERT_TRUE(bare.err.ok()) << bare.err.message();
  EXPECT_EQ(bare.value, ServerEncryption::kNotSupported);
}

TEST(PreloginTest, MalformedRepliesAreErrors) {
  const char* kCases[] = {
      "04010008",            // shorter than a header
      "1701000d0000010000",  // a TLS record, not a packet
      "0401004000000100ff",  // longer than what arrived
      "0401000d00000100"
      "0100",  // option cut short
      "0401000e00000100"
      "010010000100",  // option beyond the packet, no end
      "0401000d00000100"
      "0000050000",  // no end of the option list
      "0401001000000100"
      "010006000109ff07",  // unknown encryption value
  };
  for (const char* hex : kCases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(ParsePreloginReply(Hex(hex)).err.kind(), base::ErrorKind::kMalformed);
  }
}

}  // namespace
}  // namespace sqlserver
