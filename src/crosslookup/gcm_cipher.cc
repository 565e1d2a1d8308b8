#include "crosslookup/gcm_cipher.h"

#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>

namespace crosslookup {
namespace {

enum class Direction { kEncrypt, kDecrypt };

// A multiple of the block size, as every call but the last must be.
constexpr size_t kChunkSize = size_t{16} * 1024;

// nettle's GCM functions for one AES key size.
template <typename Ctx>
struct GcmAes {
  void (*set_key)(Ctx*, const uint8_t*);
  void (*set_iv)(Ctx*, size_t, const uint8_t*);
  void (*encrypt)(Ctx*, size_t, uint8_t*, const uint8_t*);
  void (*decrypt)(Ctx*, size_t, uint8_t*, const uint8_t*);
  void (*digest)(Ctx*, size_t, uint8_t*);
};

constexpr GcmAes<gcm_aes128_ctx> kGcmAes128{gcm_aes128_set_key, gcm_aes128_set_iv,
                                            gcm_aes128_encrypt, gcm_aes128_decrypt,
                                            gcm_aes128_digest};
constexpr GcmAes<gcm_aes192_ctx> kGcmAes192{gcm_aes192_set_key, gcm_aes192_set_iv,
                                            gcm_aes192_encrypt, gcm_aes192_decrypt,
                                            gcm_aes192_digest};
constexpr GcmAes<gcm_aes256_ctx> kGcmAes256{gcm_aes256_set_key, gcm_aes256_set_iv,
                                            gcm_aes256_encrypt, gcm_aes256_decrypt,
                                            gcm_aes256_digest};

// With a zero-length IV nettle sets J0 = GHASH(H, 0^128) = 0^128, so the
// counter starts at 0^96 || 00000001 as the standard requires.
template <typename Ctx>
void Crypt(const GcmAes<Ctx>& gcm, const uint8_t* key, Direction dir, uint8_t* data, size_t len,
           uint8_t tag[kGcmTagSize]) {
  Ctx ctx;
  const uint8_t no_iv[1] = {0};
  gcm.set_key(&ctx, key);
  gcm.set_iv(&ctx, 0, no_iv);
  auto* crypt = dir == Direction::kEncrypt ? gcm.encrypt : gcm.decrypt;
  // nettle makes one pass for the counter mode and one for GHASH; chunks
  // that fit in cache keep the second pass from going back to memory.
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(len - done, kChunkSize);
    crypt(&ctx, n, data + done, data + done);
    done += n;
  }
  gcm.digest(&ctx, kGcmTagSize, tag);
}

// Runs the mode over data[0..len) in place and writes the tag. The key size
// must be valid.
void CryptWithKey(std::span<const uint8_t> key, Direction dir, uint8_t* data, size_t len,
                  uint8_t tag[kGcmTagSize]) {
  switch (key.size()) {
    case AES128_KEY_SIZE:
      Crypt(kGcmAes128, key.data(), dir, data, len, tag);
      break;
    case AES192_KEY_SIZE:
      Crypt(kGcmAes192, key.data(), dir, data, len, tag);
      break;
    default:  // AES256_KEY_SIZE
      Crypt(kGcmAes256, key.data(), dir, data, len, tag);
      break;
  }
}

}  // namespace

bool IsValidKeySize(size_t n) {
  return n == AES128_KEY_SIZE || n == AES192_KEY_SIZE || n == AES256_KEY_SIZE;
}

base::Error InvalidKeySize(size_t n) {
  return base::Error("crypto/aes: invalid key size " + std::to_string(n),
                     base::ErrorKind::kInvalidArgument);
}

namespace {

base::Error AuthenticationFailed() {
  return base::Error("cipher: message authentication failed", base::ErrorKind::kCorruption);
}

}  // namespace

base::Error SealInPlace(std::span<const uint8_t> key, std::string* buf) {
  if (!IsValidKeySize(key.size())) return InvalidKeySize(key.size());
  const size_t len = buf->size();
  buf->resize(len + kGcmTagSize);
  auto* data = reinterpret_cast<uint8_t*>(buf->data());
  uint8_t tag[kGcmTagSize];
  CryptWithKey(key, Direction::kEncrypt, data, len, tag);
  std::memcpy(data + len, tag, kGcmTagSize);
  return base::Error();
}

base::Result<size_t> OpenInPlace(std::span<const uint8_t> key, uint8_t* data, size_t len) {
  if (!IsValidKeySize(key.size())) return {0, InvalidKeySize(key.size())};
  if (len < kGcmTagSize) return {0, AuthenticationFailed()};
  const size_t text_len = len - kGcmTagSize;
  uint8_t tag[kGcmTagSize];
  CryptWithKey(key, Direction::kDecrypt, data, text_len, tag);
  if (!memeql_sec(tag, data + text_len, kGcmTagSize)) {
    // The text was decrypted before the tag could be checked; wipe it so that
    // no unauthenticated plain text stays behind.
    std::memset(data, 0, text_len);
    return {0, AuthenticationFailed()};
  }
  return {text_len, base::Error()};
}

}  // namespace crosslookup
