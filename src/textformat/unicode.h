// UTF-8 and the few Unicode rules the text formats need: white space as
// Unicode's White_Space property defines it, simple case mapping, and decoding
// that turns every invalid byte into U+FFFD one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textformat {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the start of s (s must not be empty). Sets *width
// to the number of bytes it takes. An invalid or truncated sequence, an
// overlong form or a surrogate decodes as kReplacementChar with width 1.
char32_t DecodeRune(std::string_view s, size_t* width);

// Appends the UTF-8 form of r.
void AppendRune(std::string* out, char32_t r);

bool IsValidUtf8(std::string_view s);

// True for the characters with Unicode's White_Space property (tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). U+FEFF is not.
bool IsSpace(char32_t r);

// s without white space at either end / at its start.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);

// s with every character mapped to lower case (simple case mapping); invalid
// bytes become U+FFFD.
std::string ToLower(std::string_view s);

// True when a and b are equal under simple case folding ("Endpoint" and
// "ENDPOINT" are; so are "k" and the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace textformat
