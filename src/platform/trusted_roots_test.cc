/*
 * Checks that TrustedRootsPem succeeds on both kinds of platform, giving whole PEM certificates on
 * Windows and empty text elsewhere.
 */
#include "platform/trusted_roots.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

#ifdef _WIN32
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match's start, so "aaa" holds "aa" twice.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
#endif

TEST(TrustedRootsTest, WindowsStoresBecomePemElsewhereTheTlsLibraryReadsThem) {
  base::Result<std::string> pem = TrustedRootsPem();
  ASSERT_TRUE(pem.err.ok()) << pem.err.message();
#ifdef _WIN32
  // Every certificate whole, one block after the other.
  const size_t begins = Count(pem.value, "-----BEGIN CERTIFICATE-----");
  // Equal counts alone would also pass with zero certificates.
  EXPECT_GT(begins, 0u);
  EXPECT_EQ(Count(pem.value, "-----END CERTIFICATE-----"), begins);
  EXPECT_TRUE(pem.value.starts_with("-----BEGIN CERTIFICATE-----"));
#else
  EXPECT_EQ(pem.value, "");
#endif
}

}  // namespace
}  // namespace platform
