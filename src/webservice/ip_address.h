// IP addresses and networks as the proxy rules compare them: literal text
// only (no name is ever resolved here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace webservice {

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped IPv6
// form, so that 127.0.0.1 and ::ffff:127.0.0.1 are the same address.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};

  // True for IPv4 addresses, however written.
  bool IsV4() const;
  // True for 127.0.0.0/8 and ::1.
  bool IsLoopback() const;
  bool operator==(const IpAddress&) const = default;
};

// Parses a literal address: IPv4 as four decimal parts of 0 to 255 without
// leading zeros ("192.168.0.1"), IPv6 in the usual colon form with at most
// one "::" and optionally an IPv4 tail ("fe80::1", "::ffff:10.0.0.1").
// Brackets, zones ("%eth0"), ports and surrounding blanks are not accepted.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// An address block written as address/prefix length ("10.0.0.0/8",
// "fd00::/8").
struct IpNetwork {
  IpAddress base;
  int prefix_bits = 0;  // counted within the address family: 0..32 or 0..128

  // True when ip is of the network's family and agrees with base in the
  // first prefix_bits bits.
  bool Contains(const IpAddress& ip) const;
};

std::optional<IpNetwork> ParseIpNetwork(std::string_view text);

}  // namespace webservice
