// Hexadecimal text of byte strings, as the key file and the crosswalk file
// hold it. Both directions are table-driven and run at memory speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textformat {

// Appends the bytes as lower-case hexadecimal digits.
void AppendHexLower(std::string* out, std::span<const uint8_t> bytes);

// Lenient decoding: decodes pairs of hex digits (upper or lower case) from the
// start of text; stops silently at the first pair holding any other character,
// or when fewer than two characters remain. Writes into out, which must have
// room for text.size() / 2 bytes; returns the number of bytes written. (So
// "00ff\n" gives 2 bytes, "0g11" gives 0, "abc" gives 1, a CR LF ending is
// ignored.)
size_t DecodeHexLenient(std::string_view text, uint8_t* out);
std::vector<uint8_t> DecodeHexLenient(std::string_view text);

}  // namespace textformat
