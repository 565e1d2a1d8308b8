/*
 * Writes scratch files in a temporary directory and reads them back in chunks of several sizes,
 * checking that the bytes, zero bytes included, come back in order and that the directory ends up
 * empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/env.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

// Each read starts at the number of bytes already gathered, so short reads are fine; a read of
// zero bytes marks the end.
std::string ReadAll(ScratchFile* file, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    Result<size_t> got = file->ReadAt(out.size(), buf.data(), buf.size());
    EXPECT_TRUE(got.err.ok()) << got.err.message();
    if (!got.err.ok() || got.value == 0) return out;
    out.append(buf, 0, got.value);
  }
}

TEST(ScratchFileTest, ReadsBackWhatWasAppendedAndLeavesNothingBehind) {
  testutil::TempDir tmp;
  {
    auto [file, err] = Env::Default()->CreateScratchFile(tmp.path());
    ASSERT_TRUE(err.ok()) << err.message();
    std::string want;
    for (int i = 0; i < 1000; ++i) {
      // Piece 5 is "5", five zero bytes and a line feed, so text cut at a zero byte would show.
      const std::string piece = std::to_string(i) + std::string(i % 7, '\0') + "\n";
      ASSERT_TRUE(file->Append(piece).ok());
      want += piece;
    }
    EXPECT_EQ(ReadAll(file.get(), 4096), want);
    EXPECT_EQ(ReadAll(file.get(), 3), want);
    // Appending after a read goes on at the end.
    ASSERT_TRUE(file->Append("end").ok());
    EXPECT_EQ(ReadAll(file.get(), 100), want + "end");
    char c;
    // A read that starts past the end must yield zero bytes.
    EXPECT_EQ(file->ReadAt(want.size() + 10, &c, 1).value, 0u);
#ifndef _WIN32
    // Nothing in the directory names it, even while it is open.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
#endif
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(ScratchFileTest, AMissingDirectoryIsAnError) {
  testutil::TempDir tmp;
  auto [file, err] = Env::Default()->CreateScratchFile(tmp / "missing");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace platform
