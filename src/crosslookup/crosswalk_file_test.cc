#include "crosslookup/crosswalk_file.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"
#include "textformat/hex.h"
#include "textformat/json_writer.h"

namespace crosslookup {
namespace {

// Reading a file piece by piece decodes exactly what decoding the whole text
// at once does, wherever the pieces split it and wherever decoding stops.
TEST(ReadSealedFileTest, DecodesAsTheWholeTextWould) {
  testutil::TempDir dir;
  std::mt19937 rng(7);
  std::string digits;
  for (int i = 0; i < 300000; ++i) digits.push_back("0123456789abcdef"[rng() % 16]);
  struct Case {
    size_t length;
    size_t bad_at;  // position of a character that is no digit, or npos
  };
  const size_t kPiece = size_t{64} * 1024;
  const Case cases[] = {
      {0, std::string::npos},
      {1, std::string::npos},
      {kPiece - 1, std::string::npos},
      {kPiece, std::string::npos},
      {kPiece + 1, std::string::npos},
      {2 * kPiece + 3, std::string::npos},
      {300000, kPiece - 1},
      {300000, kPiece},
      {300000, kPiece + 1},
      {300000, 2 * kPiece + 10},
      {300000, 299999},
      {300000, 5},
  };
  for (const Case& c : cases) {
    std::string text = digits.substr(0, c.length);
    if (c.bad_at != std::string::npos) text[c.bad_at] = '\n';
    testutil::WriteFileOrDie(dir / "f", text);
    std::string got;
    ReadSealedFile(platform::Env::Default(), dir / "f", &got);
    std::vector<uint8_t> want = textformat::DecodeHexLenient(text);
    EXPECT_EQ(got, std::string(want.begin(), want.end())) << c.length << " " << c.bad_at;
  }
  std::string got = "stale";
  ReadSealedFile(platform::Env::Default(), dir / "missing", &got);
  EXPECT_EQ(got, "");
}

// The text is exactly what a JSON writer makes of the two maps, escapes,
// the lowest and highest IDs and the empty record number included.
TEST(MarshalCrosswalkTest, WritesBothMapsAsAJsonWriterWould) {
  const NewPair pairs[] = {{0, "MRN-1"},      {kIdCount - 1, "a<b&c"}, {5, ""},
                           {77, "tab\there"}, {12, "\xE2\x80\xA8"},    {13, "quote\"\\"}};
  PairTable t;
  t.AddAll(pairs);
  std::map<std::string, std::string> k2m, m2k;
  for (const NewPair& p : pairs) {
    k2m[std::to_string(kFirstId + p.index)] = p.mrn;
    m2k[std::string(p.mrn)] = std::to_string(kFirstId + p.index);
  }
  std::string want = R"({"kelvaneToMrn":)";
  textformat::AppendJsonStringMap(&want, k2m);
  want += R"(,"mrnToKelvane":)";
  textformat::AppendJsonStringMap(&want, m2k);
  want += "}";

  std::string text = "kept:";
  MarshalCrosswalk(t, &text);
  EXPECT_EQ(text, "kept:" + want);

  PairTable read;
  ASSERT_TRUE(UnmarshalCrosswalk(want, &read).ok());
  for (const NewPair& p : pairs) {
    EXPECT_EQ(read.Find(p.mrn), p.index);
    EXPECT_EQ(read.MrnAt(p.index), p.mrn);
  }
}

}  // namespace
}  // namespace crosslookup
