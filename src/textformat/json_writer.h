// Writing JSON text: string literals and string maps, with no white space
// between tokens.
//
// In a string literal the double quote and the backslash are escaped with a
// backslash; line feed, carriage return and tab become \n, \r and \t; other
// characters below U+0020 and <, > and & become \u00xx (lower-case hex);
// U+2028 and U+2029 become \u2028 and \u2029; each byte that is not part of
// valid UTF-8 (as DecodeRune reads it) becomes \ufffd. Everything else,
// including / and DEL, is copied unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace textformat {

// Appends s as a JSON string literal, quotes included.
void AppendJsonString(std::string* out, std::string_view s);

// Appends {"name":"value",...} with the members in ascending byte order of
// their names.
void AppendJsonStringMap(std::string* out, const std::map<std::string, std::string>& m);

}  // namespace textformat
