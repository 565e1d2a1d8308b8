#include "webservice/url_text.h"

namespace webservice {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string UrlScheme(std::string_view url) {
  if (url.empty() || !IsAlpha(url[0])) return "";
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      return scheme;
    }
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

std::string UrlTextProblem(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    auto b = static_cast<unsigned char>(url[i]);
    if (b < 0x20 || b == 0x7f) return "invalid control character in URL";
    if (b == ' ') return "invalid blank in URL";
    if (b == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return "invalid URL escape \"" + std::string(url.substr(i, 3)) + "\"";
    }
  }
  return "";
}

}  // namespace webservice
