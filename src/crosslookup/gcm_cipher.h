// The cipher of the crosswalk file: AES-GCM with an IV of length zero, no
// additional data and the full 16-byte tag (NIST SP 800-38D). The IV never
// changes, so every message under one key uses the same key stream; the tag
// still detects any change to a sealed message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace crosslookup {

inline constexpr size_t kGcmTagSize = 16;

// Encrypts *buf in place with AES-GCM under key (16, 24 or 32 bytes:
// AES-128/192/256), IV of length zero, no additional data, and appends the
// 16-byte tag. Error (base::ErrorKind::kInvalid, message like "crypto/aes:
// invalid key size 7") when the key length is not 16, 24 or 32; *buf is then
// unchanged.
base::Error SealInPlace(std::span<const uint8_t> key, std::string* buf);

// Opens data[0..len) = ciphertext || tag in place: recomputes the tag and
// compares it in constant time; on success the first len-16 bytes hold the
// plain text and the result is len-16. Errors: invalid key length (as above);
// len < 16 or tag mismatch -> "cipher: message authentication failed". On
// error the contents of data are unspecified and must not be used.
base::Result<size_t> OpenInPlace(std::span<const uint8_t> key, uint8_t* data, size_t len);

}  // namespace crosslookup
