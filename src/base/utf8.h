// Text from outside the programs (a server's message, the system's words for
// an error, a file name) may hold bytes that are not UTF-8: a Windows error
// text in the system's code page, say. Where such text is written for people
// to read, every such byte is written as a visible escape, so that what they
// read is UTF-8 throughout and nothing after the byte is lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of s,
// or 0 when s is empty or begins with a byte that begins none: a
// continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF, or the start of a sequence
// that is cut short, overlong, or encodes a surrogate or a value beyond
// U+10FFFF.
constexpr size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  // The range the second byte must be in; later bytes are 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong below
    if (b0 == 0xED) high = 0x9F;  // surrogates above
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong below
    if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Whether every byte of s is part of a well-formed UTF-8 sequence.
constexpr bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends s to *out with every byte that is no part of a well-formed UTF-8
// sequence written as a backslash, "x" and two upper-case hexadecimal digits
// ("\xF4"); a sequence cut short gives one escape for each of its bytes.
// Everything else is appended unchanged, a backslash as well.
inline void AppendEscapingInvalidUtf8(std::string* out, std::string_view s) {
  constexpr char kHex[] = "0123456789ABCDEF";
  size_t clean = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s.substr(i));
    if (n != 0) {
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    out->append(s.substr(clean, i - clean));
    const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out->append(escape, sizeof escape);
    clean = ++i;
  }
  out->append(s.substr(clean));
}

// s as AppendEscapingInvalidUtf8 writes it.
inline std::string EscapeInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapingInvalidUtf8(&out, s);
  return out;
}

}  // namespace base
