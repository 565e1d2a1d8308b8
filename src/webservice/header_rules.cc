#include "webservice/header_rules.h"

#include <array>

namespace webservice {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";

// Headers the client derives from the request itself.
constexpr std::array<std::string_view, 4> kDerived = {"Host", "Content-Length", "Transfer-Encoding",
                                                      "Trailer"};
constexpr std::array<std::string_view, 4> kCredentials = {"Authorization", "Www-Authenticate",
                                                          "Cookie", "Cookie2"};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kTokenPunctuation.find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
    if (IsOneOf(name, kDerived)) continue;
    OutgoingHeaders& h = r.value;
    h.has_user_agent |= name == "User-Agent";
    h.has_accept_encoding |= name == "Accept-Encoding";
    h.has_content_type |= name == "Content-Type";
    h.has_expect |= name == "Expect";
    h.fields.push_back({std::move(name), std::string(TrimBlanks(raw_value))});
  }
  return r;
}

}  // namespace webservice
