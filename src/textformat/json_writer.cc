#include "textformat/json_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "textformat/unicode.h"

namespace textformat {
namespace {

// For each byte: true when it cannot be copied as it stands, either because
// it is escaped or because it starts a multi-byte sequence that must be
// checked.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void AppendUnicodeEscape(std::string* out, char32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {
      '\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF], kHex[r & 0xF]};
  out->append(esc, sizeof esc);
}

void AppendAsciiEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      break;
    case '\\':
      out->append("\\\\");
      break;
    case '\n':
      out->append("\\n");
      break;
    case '\r':
      out->append("\\r");
      break;
    case '\t':
      out->append("\\t");
      break;
    default:
      AppendUnicodeEscape(out, c);
      break;
  }
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  const char* const data = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && !kNeedsCare[static_cast<unsigned char>(data[i])]) ++i;
  if (i == n) {
    // Nothing to escape or check, as for most text: one copy.
    const size_t at = out->size();
    out->resize(at + n + 2);
    char* const to = out->data() + at;
    to[0] = '"';
    std::copy_n(data, n, to + 1);
    to[n + 1] = '"';
    return;
  }
  out->push_back('"');
  size_t copied = 0;  // bytes of s before this index are in *out
  while (i < n) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out->append(data + copied, i - copied);
      AppendAsciiEscape(out, c);
      copied = ++i;
      continue;
    }
    size_t width;
    const char32_t r = DecodeRune(s.substr(i), &width);
    const bool invalid = r == kReplacementChar && width == 1;
    if (!invalid && r != 0x2028 && r != 0x2029) {
      i += width;
      continue;
    }
    out->append(data + copied, i - copied);
    AppendUnicodeEscape(out, r);
    copied = i += width;
  }
  out->append(data + copied, n - copied);
  out->push_back('"');
}

void AppendJsonStringMap(std::string* out, const std::map<std::string, std::string>& m) {
  out->push_back('{');
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(out, name);
    out->push_back(':');
    AppendJsonString(out, value);
  }
  out->push_back('}');
}

}  // namespace textformat
