/*
 * Parses IPv4 and IPv6 text into one 16-byte form and tests addresses for loopback and for
 * membership of a network. An IPv4 address is stored behind the twelve-byte IPv4-mapped prefix,
 * and IsV4 recognises it by that prefix alone. ParseIpAddress chooses the parser by whether the
 * text has a colon, and ParseIpNetwork builds on it. Malformed text gives nullopt.
 */
#include "webservice/ip_address.h"

#include <cstddef>
#include <vector>

#include "base/ascii.h"

namespace webservice {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

using base::HexDigitValue;
using base::IsAsciiDigit;

// Four dotted decimal parts into out[0..3].
bool ParseV4(std::string_view text, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    // Stopping at three digits keeps value at 999 or less. In "1234.1.1.1" the 4 is left over and
    // fails the dot check of the next part.
    while (n < text.size() && IsAsciiDigit(text[n]) && n < 3) {
      value = value * 10 + (text[n++] - '0');
    }
    // A leading zero could be read as octal elsewhere; such text is refused.
    if (n == 0 || value > 255 || (n > 1 && text[0] == '0')) return false;
    // Parts are stored as they are read, so out may be partly written when a later part fails.
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(n);
  }
  return text.empty();
}

// The colon-separated groups of one side of "::" into 16-bit words; an IPv4
// tail counts as two words and is allowed only where allow_v4_tail.
bool ParseGroups(std::string_view text, bool allow_v4_tail, std::vector<uint16_t>* words) {
  // One side of "::" may be empty, as the head is in "::1". Without a gap, ParseV6 still refuses
  // empty text because it needs eight words.
  if (text.empty()) return true;
  while (true) {
    size_t end = text.find(':');
    std::string_view group = text.substr(0, end);
    // Only the last group can be an IPv4 tail; a dot in an earlier group fails as a non-hex digit.
    if (end == std::string_view::npos && allow_v4_tail && group.find('.') != group.npos) {
      uint8_t v4[4];
      if (!ParseV4(group, v4)) return false;
      words->push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      words->push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    // An empty group comes from a stray colon at either end or from a second "::", as in
    // "1::2::3", where the tail is "2::3".
    if (group.empty() || group.size() > 4) return false;
    uint16_t word = 0;
    for (char c : group) {
      int v = HexDigitValue(c);
      if (v < 0) return false;
      word = static_cast<uint16_t>(word << 4 | v);
    }
    words->push_back(word);
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

std::optional<IpAddress> ParseV6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  size_t gap = text.find("::");
  bool has_gap = gap != std::string_view::npos;
  if (has_gap) {
    if (!ParseGroups(text.substr(0, gap), false, &head) ||
        !ParseGroups(text.substr(gap + 2), true, &tail)) {
      return std::nullopt;
    }
    // "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!ParseGroups(text, true, &head) || head.size() != 8) return std::nullopt;
  }
  IpAddress ip;
  for (size_t i = 0; i < head.size(); ++i) {
    ip.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    ip.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // The tail is aligned to the end. For "1::2" start is 7, so the 2 lands in bytes 14 and 15; the
  // bytes in between are not written and must already be zero.
  size_t start = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    ip.bytes[2 * (start + i)] = static_cast<uint8_t>(tail[i] >> 8);
    ip.bytes[2 * (start + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return ip;
}

}  // namespace

bool IpAddress::IsV4() const {
  for (size_t i = 0; i < kV4MappedPrefix.size(); ++i) {
    if (bytes[i] != kV4MappedPrefix[i]) return false;
  }
  return true;
}

bool IpAddress::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  IpAddress v6_loopback;
  v6_loopback.bytes[15] = 1;
  return *this == v6_loopback;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseV6(text);
  IpAddress ip;
  for (size_t i = 0; i < kV4MappedPrefix.size(); ++i) ip.bytes[i] = kV4MappedPrefix[i];
  if (!ParseV4(text, &ip.bytes[12])) return std::nullopt;
  return ip;
}

bool IpNetwork::Contains(const IpAddress& ip) const {
  // Without this, "::/0" would match every IPv4 address, because its mask compares no bits.
  if (ip.IsV4() != base.IsV4()) return false;
  // IPv4 prefixes count from byte 12, after 96 mapped bits. A /20 becomes 116: fourteen whole
  // bytes, then mask 0xf0 on byte 14. Both sides are masked, so host bits set in base do not
  // matter.
  int bits = prefix_bits + (base.IsV4() ? 96 : 0);
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IpNetwork> ParseIpNetwork(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> base = ParseIpAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // "/0" is accepted but "/08" is not, and three digits at most keep prefix from overflowing.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // A base written in mapped form counts as IPv4, so its limit is 32 too.
  if (prefix > (base->IsV4() ? 32 : 128)) return std::nullopt;
  return IpNetwork{*base, prefix};
}

}  // namespace webservice
