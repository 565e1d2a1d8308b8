// The two encodings of the crosswalk file: JSON text sealed with AES-GCM and
// written as hexadecimal digits. Internal to the crosswalk store. Both
// directions work in one buffer, so that a full crosswalk (a 36 MB text, an
// 83 MB file) is never held twice.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crosslookup/pair_table.h"
#include "platform/env.h"

namespace crosslookup {

inline constexpr char kKeyFileName[] = "file.txt";
inline constexpr char kCrossFileName[] = "file.json";
inline constexpr size_t kKeySize = 32;
inline constexpr int kKeyFileMode = 0400;
inline constexpr int kCrossFileMode = 0644;

// Appends the JSON text of the crosswalk to *out:
// {"kelvaneToMrn":{...},"mrnToKelvane":{...}}, entries in ascending byte
// order of their names, no white space.
void MarshalCrosswalk(const PairTable& pairs, std::string* out);

// Reads the JSON text of a crosswalk into an empty table. Member names are
// matched without regard to case; other members are ignored. text must be
// followed by readable padding up to capacity (textformat::kJsonPadding).
// Fails when the text is not a crosswalk: not JSON of that shape, an entry
// that is not a Kelvane ID, or maps that are not inverses of each other.
base::Error UnmarshalCrosswalk(std::string_view text, size_t capacity, PairTable* pairs);

// Seals the message in *buf under key, in place, and writes the crosswalk
// file at path durably: lower-case hexadecimal digits of ciphertext || tag,
// then a line feed. The digits are produced piece by piece, never in a
// second buffer.
base::Error encryptIt(platform::Env* env, const std::filesystem::path& path, std::string* buf,
                      std::span<const uint8_t> key);

// Reads the crosswalk file at path into *buf and opens it in place. Returns
// the plain text's length; *buf keeps at least textformat::kJsonPadding bytes
// after it. A file that cannot be read counts as empty text. Fails for a key
// of invalid length and for a message that does not authenticate under key.
base::Result<size_t> decryptIt(platform::Env* env, const std::filesystem::path& path,
                               std::string* buf, std::span<const uint8_t> key);

// The reading half of decryptIt: reads the file into *buf, decoding its
// hexadecimal digits leniently (pairs of digits up to the first pair that is
// not one) as they arrive, so the digits are never held whole. A file that
// cannot be read leaves *buf empty.
void ReadSealedFile(platform::Env* env, const std::filesystem::path& path, std::string* buf);

}  // namespace crosslookup
