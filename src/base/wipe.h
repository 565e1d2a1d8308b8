// Overwriting a secret (the SQL Server password) in memory once it has
// served, so that nothing the process leaves behind holds it: a crash
// report, a memory dump, the memory it hands back to the allocator.
//
// A string that holds a secret is made with SecretBuffer, so that its bytes
// live in storage of its own on the heap: moving it then hands that storage
// over and leaves no copy behind, where a short string (kept in the string
// object itself) would leave its bytes in the object moved from. Every
// string that held the secret is wiped with WipeString before it goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Zeroes the n bytes at p. The stores go through a volatile pointer, which
// the compiler must carry out as written: a plain memset of memory about to
// be freed may be dropped as having no effect.
inline void WipeBytes(void* p, size_t n) {
  auto* bytes = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

// Zeroes all of s's storage, the part beyond its length included, and
// leaves it empty (its storage kept).
inline void WipeString(std::string* s) {
  s->resize(s->capacity());
  WipeBytes(s->data(), s->size());
  s->clear();
}

// The least capacity of a SecretBuffer: well past the small-string buffer
// of every standard library (15 bytes in GCC's, 22 in LLVM's).
inline constexpr size_t kSecretCapacity = 256;

// An empty string with storage on the heap for at least n bytes.
inline std::string SecretBuffer(size_t n = 0) {
  std::string s;
  s.reserve(std::max(n, kSecretCapacity));
  return s;
}

// A SecretBuffer holding text.
inline std::string SecretCopy(std::string_view text) {
  std::string s = SecretBuffer(text.size());
  s.assign(text);
  return s;
}

// Appends c to the SecretBuffer *s; when s is full, its bytes move to a
// larger one and the old storage is wiped before it goes, as a growing
// string would not do.
inline void SecretAppend(std::string* s, char c) {
  if (s->size() == s->capacity()) {
    std::string larger = SecretBuffer(2 * s->capacity());
    larger.assign(*s);
    WipeString(s);
    s->swap(larger);
  }
  s->push_back(c);
}

}  // namespace base
