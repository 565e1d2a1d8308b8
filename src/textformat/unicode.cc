#include "textformat/unicode.h"

#include <utf8proc.h>

namespace textformat {

char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *width = 1;
    return b0;
  }
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *width = 1;
    return kReplacementChar;
  }
  if (s.size() < n) {
    *width = 1;
    return kReplacementChar;
  }
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *width = 1;
      return kReplacementChar;
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *width = 1;
    return kReplacementChar;
  }
  *width = n;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    if (DecodeRune(s.substr(i), &w) == kReplacementChar && w == 1) return false;
    i += w;
  }
  return true;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    size_t w;
    char32_t r = DecodeRune(s, &w);
    if (!IsSpace(r)) break;
    s.remove_prefix(w);
  }
  return s;
}

namespace {

// The character that ends s (s must not be empty) and its width. A stray byte
// reads as U+FFFD of width 1, which is never white space.
char32_t LastRune(std::string_view s, size_t* width) {
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t r = DecodeRune(s.substr(start), width);
  if (start + *width != s.size()) {
    *width = 1;
    return kReplacementChar;
  }
  return r;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty()) {
    size_t w;
    if (!IsSpace(LastRune(s, &w))) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s.substr(i), &w);
    AppendRune(&out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += w;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t ra = DecodeRune(a.substr(i), &wa);
    char32_t rb = DecodeRune(b.substr(j), &wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra));
    auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb));
    auto ua = utf8proc_toupper(static_cast<utf8proc_int32_t>(ra));
    auto ub = utf8proc_toupper(static_cast<utf8proc_int32_t>(rb));
    if (la != lb && ua != ub) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace textformat
