#include "textformat/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace textformat {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  AppendHexLower(&out, bytes);
  return out;
}

TEST(HexTest, EncodesEveryByteValueInLowerCaseAndAppends) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string out = "x:";
  AppendHexLower(&out, all);
  ASSERT_EQ(out.size(), 2u + 512u);
  EXPECT_EQ(out.substr(0, 8), "x:000102");
  EXPECT_EQ(out.substr(2 + 2 * 0x9a, 14), "9a9b9c9d9e9fa0");
  EXPECT_EQ(out.substr(out.size() - 4), "feff");
  // Every length, so that input is taken in blocks and one by one.
  for (ptrdiff_t n = 0; n <= 40; ++n) {
    const std::vector<uint8_t> head(all.begin() + 200, all.begin() + 200 + n);
    EXPECT_EQ(Hex(head), out.substr(2 + 400, 2 * head.size())) << n;
  }
}

TEST(HexTest, DecodesLeniently) {
  struct Case {
    std::string text;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"0", {}},
      {"00ff\n", {0x00, 0xff}},
      {"DeadBEEF", {0xde, 0xad, 0xbe, 0xef}},
      {"0a0b\r\n", {0x0a, 0x0b}},
      {"abc", {0xab}},
      {"0g11", {}},
      {"g011", {}},
      {"11 22", {0x11}},
      {"1122x", {0x11, 0x22}},
      {"11:2", {0x11}},
      // Past a whole block of sixteen digits, and a bad pair inside the second block.
      {"000102030405060708", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"0001020304050607080910111213141Z15",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14}},
      {std::string("0a\0"
                   "0b",
                   5),
       {0x0a}},
      {"\xff\xff", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeHexLenient(c.text), c.want) << "text: " << c.text;
  }
}

TEST(HexTest, DecodeWritesOnlyTheDecodedBytes) {
  std::string text = "00112233445566778899aabbccddeeff0011223344556677X8";
  std::vector<uint8_t> out(text.size() / 2, 0xee);
  ASSERT_EQ(DecodeHexLenient(text, out.data()), 24u);
  EXPECT_EQ(out[23], 0x77);
  EXPECT_EQ(out[24], 0xee);
}

TEST(HexTest, RoundTripsLongInput) {
  std::vector<uint8_t> bytes(100003);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  std::string text = Hex(bytes) + "\n";
  EXPECT_EQ(DecodeHexLenient(text), bytes);
}

}  // namespace
}  // namespace textformat
