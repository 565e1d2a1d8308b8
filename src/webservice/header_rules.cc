/*
 * Validates the configured request headers and turns them into the list a client sends.
 * PrepareHeaders takes each map entry through the same steps: check the name and value, put the
 * name in canonical form, drop it if it is a derived header, then record it. The tables and the
 * default-header flags are matched against that canonical form by exact comparison, so the
 * canonical step has to come first.
 */
#include "webservice/header_rules.h"

#include <array>

#include "base/ascii.h"

namespace webservice {
namespace {

constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";

// Headers the client derives from the request itself.
constexpr std::array<std::string_view, 4> kDerived = {"Host", "Content-Length", "Transfer-Encoding",
                                                      "Trailer"};
// Entries must be spelled as CanonicalHeaderName writes them, hence "Www-Authenticate"; any other
// casing would never match.
constexpr std::array<std::string_view, 4> kCredentials = {"Authorization", "Www-Authenticate",
                                                          "Cookie", "Cookie2"};

bool IsTokenChar(char c) {
  return base::IsAsciiAlphanumeric(c) || kTokenPunctuation.find(c) != std::string_view::npos;
}

template <size_t N>
bool IsOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and be refused
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsValidHeaderName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::AsciiToUpper(c) : base::AsciiToLower(c);
    // Any character but a hyphen clears the flag, so the digit in "1st-try" uses it up and the
    // result is "1st-Try".
    upper = c == '-';
  }
  return out;
}

bool IsCredentialHeader(std::string_view canonical_name) {
  return IsOneOf(canonical_name, kCredentials);
}

base::Result<OutgoingHeaders> PrepareHeaders(const std::map<std::string, std::string>& configured) {
  base::Result<OutgoingHeaders> r;
  for (const auto& [raw_name, raw_value] : configured) {
    if (!IsValidHeaderName(raw_name)) {
      r.err = base::Error("a configured header name is not allowed in HTTP",
                          base::ErrorKind::kInvalidArgument);
      return r;
    }
    if (!IsValidHeaderValue(raw_value)) {
      r.err = base::Error("a configured header value is not allowed in HTTP",
                          base::ErrorKind::kInvalidArgument);
      return r;
    }
    std::string name = CanonicalHeaderName(raw_name);
    // Comes after both checks, so a malformed Host value fails the whole call instead of being
    // dropped.
    if (IsOneOf(name, kDerived)) continue;
    OutgoingHeaders& h = r.value;
    // Keys differing only in case are separate map entries with one canonical name, each giving a
    // field. The flags must be set before name is moved from below.
    h.has_user_agent |= name == "User-Agent";
    h.has_accept_encoding |= name == "Accept-Encoding";
    h.has_content_type |= name == "Content-Type";
    h.has_expect |= name == "Expect";
    h.fields.push_back({std::move(name), std::string(base::TrimAsciiBlanks(raw_value))});
  }
  return r;
}

}  // namespace webservice
