/*
 * Builds the request packet and reads the encryption answer out of the reply, working on byte
 * strings and doing no I/O of its own. A caller sends the result of PreloginRequest, reads until
 * PreloginReplyBytesMissing returns 0 and then hands the bytes to ParsePreloginReply. Both
 * directions share one layout: an 8-byte header with the big-endian packet length at bytes 2 and
 * 3, a table of five-byte entries (token, offset, size) closed by 0xff, then the values. Offsets
 * count from the end of the header, not from the start of the packet.
 */
#include "sqlserver/prelogin.h"

#include <cstdint>

namespace sqlserver {
namespace {

using base::Error;
using base::ErrorKind;

constexpr uint8_t kPacketPrelogin = 0x12;
constexpr uint8_t kPacketReply = 0x04;
constexpr uint8_t kStatusEndOfMessage = 0x01;
constexpr size_t kHeaderBytes = 8;

constexpr uint8_t kOptionVersion = 0x00;
constexpr uint8_t kOptionEncryption = 0x01;
constexpr uint8_t kOptionInstance = 0x02;
constexpr uint8_t kOptionThreadId = 0x03;
constexpr uint8_t kOptionMars = 0x04;
constexpr uint8_t kOptionEnd = 0xff;

constexpr uint8_t kEncryptOff = 0x00;
constexpr uint8_t kEncryptOn = 0x01;
constexpr uint8_t kEncryptNotSup = 0x02;
constexpr uint8_t kEncryptReq = 0x03;

void PutU16Be(std::string* out, size_t v) {
  out->push_back(static_cast<char>((v >> 8) & 0xff));
  out->push_back(static_cast<char>(v & 0xff));
}

// The caller must have checked that at + 1 lies inside s. The casts through uint8_t keep a byte of
// 0x80 or more from turning negative where char is signed.
size_t U16Be(std::string_view s, size_t at) {
  return static_cast<size_t>(static_cast<uint8_t>(s[at])) << 8 | static_cast<uint8_t>(s[at + 1]);
}

Error Malformed(const std::string& why) {
  return Error("the server's PRELOGIN reply is malformed: " + why, ErrorKind::kMalformed);
}

}  // namespace

std::string PreloginRequest(Encryption encryption) {
  struct Option {
    uint8_t token;
    std::string data;
  };
  // The values hold NUL bytes, so their lengths are given: a string built from the literal alone
  // would stop at the first NUL.
  const Option options[] = {
      {kOptionVersion, std::string("\x09\x00\x00\x00\x00\x00", 6)},
      {kOptionEncryption,
       std::string(
           1, static_cast<char>(encryption == Encryption::kRequire ? kEncryptOn : kEncryptOff))},
      {kOptionInstance, std::string("MSSQLServer\0", 12)},
      {kOptionThreadId, std::string(4, '\0')},
      {kOptionMars, std::string(1, '\0')},
  };
  std::string head, body;
  // Values begin after the table: 5 entries of 5 bytes and the end token put the version at 26,
  // and its 6 bytes put the encryption value at 32.
  size_t offset = std::size(options) * 5 + 1;
  for (const Option& o : options) {
    head.push_back(static_cast<char>(o.token));
    PutU16Be(&head, offset);
    PutU16Be(&head, o.data.size());
    body += o.data;
    offset += o.data.size();
  }
  head.push_back(static_cast<char>(kOptionEnd));
  const std::string payload = head + body;
  std::string packet;
  packet.push_back(static_cast<char>(kPacketPrelogin));
  packet.push_back(static_cast<char>(kStatusEndOfMessage));
  // The length field counts the header too: 8 + 26 + 24 = 58.
  PutU16Be(&packet, kHeaderBytes + payload.size());
  packet.append(std::string("\0\0\x01\0", 4));  // channel, packet id 1, window
  return packet + payload;
}

size_t PreloginReplyBytesMissing(std::string_view received) {
  // Until the header is whole the packet length is unknown, so this asks for the rest of the
  // header alone; the caller must ask again after each read.
  if (received.size() < kHeaderBytes) return kHeaderBytes - received.size();
  const size_t length = U16Be(received, 2);
  return length > received.size() ? length - received.size() : 0;
}

base::Result<ServerEncryption> ParsePreloginReply(std::string_view packet) {
  constexpr ServerEncryption kNone = ServerEncryption::kNotSupported;
  if (packet.size() < kHeaderBytes) return {kNone, Malformed("shorter than a packet header")};
  const auto type = static_cast<uint8_t>(packet[0]);
  if (type != kPacketReply && type != kPacketPrelogin) {
    return {kNone, Malformed("packet type " + std::to_string(type))};
  }
  const size_t length = U16Be(packet, 2);
  if (length < kHeaderBytes || length > packet.size()) {
    return {kNone, Malformed("packet length " + std::to_string(length))};
  }
  // Bytes past the declared length are cut off here, so the offsets below are checked against the
  // packet itself.
  const std::string_view payload = packet.substr(kHeaderBytes, length - kHeaderBytes);
  for (size_t i = 0;; i += 5) {
    if (i >= payload.size()) return {kNone, Malformed("no end of the option list")};
    const auto token = static_cast<uint8_t>(payload[i]);
    // The end token is a single byte, so it must be recognised before the check for a whole
    // five-byte entry.
    if (token == kOptionEnd) break;
    if (i + 5 > payload.size()) return {kNone, Malformed("an option cut short")};
    const size_t offset = U16Be(payload, i + 1);
    const size_t size = U16Be(payload, i + 3);
    // Two 16-bit values cannot overflow size_t when added. With size at least 1, this check also
    // makes payload[offset] below a valid read.
    if (offset + size > payload.size()) return {kNone, Malformed("an option beyond the packet")};
    if (token != kOptionEncryption || size < 1) continue;
    switch (static_cast<uint8_t>(payload[offset])) {
      case kEncryptOff:
        return {ServerEncryption::kLoginOnly, Error()};
      case kEncryptOn:
        return {ServerEncryption::kOn, Error()};
      case kEncryptNotSup:
        return {ServerEncryption::kNotSupported, Error()};
      case kEncryptReq:
        return {ServerEncryption::kRequired, Error()};
      default:
        return {kNone, Malformed("encryption value " +
                                 std::to_string(static_cast<uint8_t>(payload[offset])))};
    }
  }
  return {kNone, Error()};
}

}  // namespace sqlserver
