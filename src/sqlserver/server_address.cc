/*
 * Takes the operator's settings apart and reports a bad one as a kInvalidArgument error whose
 * message quotes the offending text. ParseServerAddress first splits the address by its
 * punctuation, then has CheckHost and ParsePort judge the pieces; both also receive the whole
 * address, for the message alone. The remaining functions each handle one setting and share no
 * state. None of them trims white space, so a stray blank is an error and not ignored.
 */
#include "sqlserver/server_address.h"

#include <charconv>

#include "textformat/unicode.h"

namespace sqlserver {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

Error Invalid(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Plain ASCII ranges, independent of the locale: a byte of a multi-byte character matches none of
// them, whether char is signed or not.
bool IsHostChar(char c, bool ipv6) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '.' || c == '-' || c == '_') return true;
  return ipv6 && (c == ':' || c == '%');
}

Error CheckHost(std::string_view host, bool ipv6, std::string_view address) {
  if (host.empty()) return Invalid("no host name in the server address " + Quoted(address));
  for (size_t i = 0; i < host.size(); ++i) {
    if (!IsHostChar(host[i], ipv6)) {
      // The whole character, never the first byte of one (which is no text
      // of its own): "ô", not its lead byte.
      size_t width = 1;
      textformat::DecodeRune(host.substr(i), &width);
      return Invalid("invalid character " + Quoted(host.substr(i, width)) +
                     " in the server address " + Quoted(address));
    }
  }
  return Error();
}

Result<int> ParsePort(std::string_view text, std::string_view address) {
  int port = 0;
  // from_chars skips no white space and takes no "+", and it reports overflow through ec. It stops
  // quietly at the first non-digit, so end must be compared too: "14x" would otherwise pass as 14.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return {0, Invalid("invalid port " + Quoted(text) + " in the server address " +
                       Quoted(address) + ": expected 1 to 65535")};
  }
  return {port, Error()};
}

}  // namespace

// The first shape that fits decides: a leading bracket, then a comma, then a single colon.
// "db1:1433,5" is therefore split at the comma, and its host "db1:1433" fails CheckHost because a
// colon is allowed for IPv6 alone.
base::Result<ServerAddress> ParseServerAddress(std::string_view address) {
  if (address.empty()) {
    return {{}, Invalid("no server address: the database setting \"ip\" is empty")};
  }
  std::string_view host = address;
  std::string_view port;
  bool ipv6 = false;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return {{}, Invalid("missing \"]\" in the server address " + Quoted(address))};
    }
    // For "[::1]:1433" close is 4, so the host is the 3 characters "::1" and rest is ":1433".
    host = address.substr(1, close - 1);
    ipv6 = true;
    std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' && rest.front() != ',') {
        return {{},
                Invalid("unexpected " + Quoted(rest) + " after \"]\" in the server address " +
                        Quoted(address))};
      }
      port = rest.substr(1);
      // A separator with nothing after it must fail here, since the code at the end reads an empty
      // port as "none named". ParsePort is called just for its error.
      if (port.empty()) return {{}, ParsePort(port, address).err};
    }
  } else if (const size_t comma = address.rfind(','); comma != std::string_view::npos) {
    // The split is at the last comma; an earlier one stays in the host and is refused there.
    host = address.substr(0, comma);
    port = address.substr(comma + 1);
    if (port.empty()) return {{}, ParsePort(port, address).err};
  } else if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    if (address.find(':', colon + 1) == std::string_view::npos) {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
      if (port.empty()) return {{}, ParsePort(port, address).err};
    } else {
      ipv6 = true;  // several colons: an IPv6 address without a port
    }
  }
  // The host is checked before the port's digits, so an address wrong in both is reported for its
  // host.
  if (Error err = CheckHost(host, ipv6, address); !err.ok()) return {{}, err};
  ServerAddress parsed{std::string(host), 0};
  if (!port.empty()) {
    Result<int> p = ParsePort(port, address);
    if (!p.err.ok()) return {{}, p.err};
    parsed.port = p.value;
  }
  return {std::move(parsed), Error()};
}

// An empty name passes. The comparison is unsigned, so bytes from 0x80 up, as in UTF-8 names, pass
// as well.
base::Error CheckInstanceName(std::string_view instance) {
  for (char c : instance) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return Invalid("invalid character in the instance name " + Quoted(instance));
    }
  }
  return Error();
}

base::Result<int> ParseTimeoutSeconds(std::string_view key, std::string_view text, int fallback) {
  if (text.empty()) return {fallback, Error()};
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // "1.5" leaves end at the point, "99999999999" sets ec, and "0" and "86401" fail the range.
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' || seconds < 1 ||
      seconds > 86400) {
    // The value beside the error is 0, not fallback, so the caller must look at err first.
    return {0, Invalid("the database setting " + Quoted(key) + " is " + Quoted(text) +
                       ": expected a whole number of seconds from 1 to 86400")};
  }
  return {seconds, Error()};
}

base::Result<Encryption> ParseEncryption(std::string_view key, std::string_view text) {
  if (text.empty() || textformat::EqualFold(text, "require"))
    return {Encryption::kRequire, Error()};
  if (textformat::EqualFold(text, "request")) return {Encryption::kRequest, Error()};
  // The value beside the error is the stricter kRequire, the same as for an empty setting.
  return {Encryption::kRequire,
          Invalid("the database setting " + Quoted(key) + " is " + Quoted(text) +
                  ": expected \"require\" (the default: TLS or no connection) or \"request\" "
                  "(TLS when the server offers it, for a test server without TLS)")};
}

base::Result<CertificateCheck> ParseTrustServerCertificate(std::string_view key,
                                                           std::string_view text) {
  if (text.empty() || textformat::EqualFold(text, "no"))
    return {CertificateCheck::kVerify, Error()};
  if (textformat::EqualFold(text, "yes")) return {CertificateCheck::kTrustServer, Error()};
  // As with the encryption setting, a refused text still carries the default, kVerify.
  return {CertificateCheck::kVerify,
          Invalid("the database setting " + Quoted(key) + " is " + Quoted(text) +
                  ": expected \"no\" (the default: the server's certificate is verified) or "
                  "\"yes\" (any certificate is accepted)")};
}

}  // namespace sqlserver
