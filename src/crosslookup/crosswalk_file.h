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
#include "platform/durable_file.h"
#include "platform/env.h"

namespace crosslookup {

inline constexpr char kKeyFileName[] = "file.txt";
inline constexpr char kCrossFileName[] = "file.json";
// Taken by every process that reads or changes the crosswalk (LockFile).
inline constexpr char kLockFileName[] = "file.lock";
inline constexpr size_t kKeySize = 32;
inline constexpr int kKeyFileMode = 0400;
inline constexpr int kCrossFileMode = 0644;

// Appends the JSON text of the crosswalk to *out:
// {"kelvaneToMrn":{...},"mrnToKelvane":{...}}, entries in ascending byte
// order of their names, no white space.
void MarshalCrosswalk(const PairTable& pairs, std::string* out);

// Reads the JSON text of a crosswalk into an empty table. Member names are
// matched without regard to case; other members are ignored. A member or an
// entry listed again adds to or replaces what came before, as when the text
// is decoded into one record. Fails (ErrorKind::kMalformed) when
// the text is not a crosswalk: not JSON of that shape, or an entry that is
// not a Kelvane ID. Maps that are not inverses of each other are kept as
// they are (see PairTable).
base::Error UnmarshalCrosswalk(std::string_view text, PairTable* pairs);

// What tells one written state of the crosswalk file from another: its size
// and its last bytes, which the programs write as the digits of the
// authentication tag and a line feed. Two different crosswalks never share a
// tag, so equal versions mean equal files.
struct CrossFileVersion {
  uint64_t size = 0;
  std::string tail;
  bool operator==(const CrossFileVersion&) const = default;
};

// The version of the file at path, read from its end.
base::Result<CrossFileVersion> ReadCrossFileVersion(platform::Env* env,
                                                    const std::filesystem::path& path);
// The version of the file that encryptIt writes for the sealed message.
CrossFileVersion VersionOfSealed(std::string_view sealed);

// Seals the message in *buf under key, in place, and writes the crosswalk
// file at path durably (platform::ReplaceDurably): lower-case hexadecimal digits
// of ciphertext || tag, then a line feed. The digits are produced piece by
// piece, never in a second buffer.
platform::ReplaceResult encryptIt(platform::Env* env, const std::filesystem::path& path,
                                  std::string* buf, std::span<const uint8_t> key);

// Reads the crosswalk file at path into *buf and opens it in place. Returns
// the plain text's length: the text is the start of *buf. A file that cannot be read counts as
// empty text. Fails for a key of invalid length and for a message that does not authenticate under
// key.
base::Result<size_t> decryptIt(platform::Env* env, const std::filesystem::path& path,
                               std::string* buf, std::span<const uint8_t> key);

// The reading half of decryptIt: reads the file into *buf, decoding its
// hexadecimal digits leniently (pairs of digits up to the first pair that is
// not one) as they arrive, so the digits are never held whole. A file that
// cannot be read leaves *buf empty.
void ReadSealedFile(platform::Env* env, const std::filesystem::path& path, std::string* buf);

}  // namespace crosslookup
