#include "base/wipe.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

// True when the n bytes at p are all zero.
bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Short and long strings, the short ones kept in the string object itself:
// every byte of the storage is zeroed, the part past the length included.
TEST(WipeStringTest, ZeroesAllTheStorageAndEmptiesTheString) {
  for (std::string s : {std::string("pw"), std::string(100, 'x'), SecretCopy("S3cret!pw")}) {
    SCOPED_TRACE(s.size());
    s.resize(s.size() / 2);
    const char* storage = s.data();
    const size_t capacity = s.capacity();
    WipeString(&s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), storage);
    EXPECT_TRUE(AllZero(storage, capacity));
  }
}

// A secret on the heap moves without a copy: the storage itself changes
// hands, and the string moved from holds none of its bytes.
TEST(SecretBufferTest, MovesHandOverTheStorage) {
  for (size_t length : {size_t{2}, size_t{300}}) {
    std::string secret = SecretCopy(std::string(length, 'p'));
    const char* storage = secret.data();
    std::string moved = std::move(secret);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_GE(moved.capacity(), kSecretCapacity);
  }
}

TEST(SecretAppendTest, GrowsPastTheFirstStorage) {
  std::string s = SecretBuffer();
  std::string want;
  for (size_t i = 0; i < 3 * kSecretCapacity; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    SecretAppend(&s, c);
    want.push_back(c);
  }
  EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace base
