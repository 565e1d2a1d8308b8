#include "webservice/url_text.h"

#include "base/ascii.h"

namespace webservice {

std::string UrlScheme(std::string_view url) {
  if (url.empty() || !base::IsAsciiAlpha(url[0])) return "";
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return base::AsciiLower(url.substr(0, i));
    if (!base::IsAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string UrlTextProblem(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    auto b = static_cast<unsigned char>(url[i]);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
    if (b == ' ') return "invalid blank in URL";
    if (b == '%' && (i + 2 >= url.size() || !base::IsAsciiHexDigit(url[i + 1]) ||
                     !base::IsAsciiHexDigit(url[i + 2]))) {
      return "invalid URL escape \"" + std::string(url.substr(i, 3)) + "\"";
    }
  }
  return "";
}

}  // namespace webservice
