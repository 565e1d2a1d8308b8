#include "webservice/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace webservice {
namespace {

std::string Hex(const IpAddress& ip) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : ip.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(IpAddressTest, Parses) {
  struct Case {
    std::string text;
    std::string hex;  // "" when the text is no address
  };
  const Case cases[] = {
      {"192.0.2.1", "00000000000000000000ffffc0000201"},
      {"0.0.0.0", "00000000000000000000ffff00000000"},
      {"255.255.255.255", "00000000000000000000ffffffffffff"},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201"},
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"2001:DB8::8:800:200c:417a", "20010db80000000000080800200c417a"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1::", "00010000000000000000000000000000"},
      {"64:ff9b::192.0.2.33", "0064ff9b0000000000000000c0000221"},
      {"256.0.0.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"12345::", ""},
      {"::g", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"1.2.3.4::", ""},
      {"localhost", ""},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> ip = ParseIpAddress(c.text);
    EXPECT_EQ(ip ? Hex(*ip) : "", c.hex) << c.text;
  }
}

TEST(IpAddressTest, LoopbackAndNetworks) {
  for (std::string text : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(ParseIpAddress(text)->IsLoopback()) << text;
  }
  for (std::string text : {"128.0.0.1", "::2", "0.0.0.0", "::"}) {
    EXPECT_FALSE(ParseIpAddress(text)->IsLoopback()) << text;
  }
  struct Case {
    std::string network, ip;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.0.2.128/25", "192.0.2.129", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"192.0.2.1/32", "::ffff:192.0.2.1", true},
  };
  for (const Case& c : cases) {
    std::optional<IpNetwork> net = ParseIpNetwork(c.network);
    ASSERT_TRUE(net) << c.network;
    EXPECT_EQ(net->Contains(*ParseIpAddress(c.ip)), c.contains) << c.network << " " << c.ip;
  }
  for (std::string bad :
       {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/a", "x/8"}) {
    EXPECT_FALSE(ParseIpNetwork(bad)) << bad;
  }
}

}  // namespace
}  // namespace webservice
