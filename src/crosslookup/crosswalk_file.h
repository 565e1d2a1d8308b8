// The two encodings of the crosswalk file: JSON text sealed with AES-GCM and
// written as hexadecimal digits. Internal to the crosswalk store.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crosslookup {

inline constexpr char kKeyFileName[] = "file.txt";
inline constexpr char kCrossFileName[] = "file.json";
inline constexpr size_t kKeySize = 32;
inline constexpr int kKeyFileMode = 0400;
inline constexpr int kCrossFileMode = 0644;

// The JSON text of the crosswalk: {"kelvaneToMrn":{...},"mrnToKelvane":{...}}
// with entries in ascending byte order and no white space.
std::string MarshalCrosswalk(const std::map<std::string, std::string>& kelvaneToMrn,
                             const std::map<std::string, std::string>& mrnToKelvane);

// Reads the JSON text of a crosswalk into the two (empty) maps. Member names
// are matched without regard to case; other members are ignored. text must be
// followed by readable padding up to capacity (see textformat::ReadJsonObject).
base::Error UnmarshalCrosswalk(std::string_view text, size_t capacity,
                               std::map<std::string, std::string>* kelvaneToMrn,
                               std::map<std::string, std::string>* mrnToKelvane);

// Seals message (whose buffer it takes over) under key and returns the file
// text: lower-case hexadecimal digits of ciphertext || tag, then a line feed.
base::Result<std::string> encryptIt(std::string message, std::span<const uint8_t> key);

// The plain text of a crosswalk file, with the padding the JSON reader needs.
struct PlainText {
  std::string buffer;  // plain text followed by padding
  size_t size = 0;     // length of the plain text
  std::string_view text() const { return std::string_view(buffer.data(), size); }
};

// Decodes the file text leniently (pairs of hex digits up to the first pair
// that is not one) and opens it. Fails for a key of invalid length and for a
// message that does not authenticate under key.
base::Result<PlainText> decryptIt(std::string fileContent, std::span<const uint8_t> key);

}  // namespace crosslookup
