// The cipher of the crosswalk file: AES-GCM with an IV of length zero, no
// additional data and the full 16-byte tag (NIST SP 800-38D).
//
// What the fixed empty IV means: every message sealed under one key is
// encrypted with the same key stream, so every save of the crosswalk file
// reuses it. Anyone holding two saved versions of file.json learns the XOR of
// their plain texts (and, since the pairs are listed in order, much of both),
// and can recover the GHASH key and forge tags for texts of their choosing.
// The format is kept because the stored crosswalk files and the key files
// beside them depend on it. So old copies of file.json (backups, a disk
// image, a file left behind by a failed save) must be guarded as closely as
// the key file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace crosslookup {

inline constexpr size_t kGcmTagSize = 16;

// Whether a key of n bytes is one the cipher takes: 16, 24 or 32.
bool IsValidKeySize(size_t n);
// The error for a key of n bytes that the cipher does not take:
// ErrorKind::kInvalidArgument, "crypto/aes: invalid key size n".
base::Error InvalidKeySize(size_t n);

// Encrypts *buf in place with AES-GCM under key (16, 24 or 32 bytes:
// AES-128/192/256), IV of length zero, no additional data, and appends the
// 16-byte tag. Error (base::ErrorKind::kInvalidArgument, message like
// "crypto/aes: invalid key size 7") when the key length is not 16, 24 or 32;
// *buf is then unchanged.
base::Error SealInPlace(std::span<const uint8_t> key, std::string* buf);

// Opens data[0..len) = ciphertext || tag in place: recomputes the tag and
// compares it in constant time; on success the first len-16 bytes hold the
// plain text and the result is len-16. Errors: invalid key length (as above);
// len < 16 or tag mismatch -> base::ErrorKind::kCorruption, "cipher: message
// authentication failed". On
// error the contents of data are unspecified and must not be used.
base::Result<size_t> OpenInPlace(std::span<const uint8_t> key, uint8_t* data, size_t len);

}  // namespace crosslookup
