/*
 * Checks the cipher against fixed file texts, then against itself and against damaged input. The
 * helpers stand in for the file layer: SealToFile seals a text and writes it as digits with a line
 * feed, and OpenFile decodes such digits and opens them. Keys come from Counting, which yields the
 * same bytes as the key file constants, so the known answers hold only for those keys. Sealing and
 * opening both work in place, which is why the tests copy a message before handing it over.
 */
#include "crosslookup/gcm_cipher.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "textformat/hex.h"

namespace crosslookup {
namespace {

// Known-answer vectors of the key file and the crosswalk file.
constexpr char kKeyFile32[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
constexpr char kKeyFile16[] = "000102030405060708090a0b0c0d0e0f\n";

constexpr char kEmptyCrosswalk[] = R"({"kelvaneToMrn":{},"mrnToKelvane":{}})";
constexpr char kTwoPairs[] = R"({"kelvaneToMrn":{"123456":"MRN-1","654321":"a\u003cb\u0026c"},)"
                             R"("mrnToKelvane":{"MRN-1":"123456","a\u003cb\u0026c":"654321"}})";
constexpr char kEscapes[] = R"({"kelvaneToMrn":{"100000":"\u003cx","999998":"A\t\"\\\u0008"},)"
                            R"("mrnToKelvane":{"\u003cx":"100000","A\t\"\\\u0008":"999998"}})";

constexpr char kEmptyFile32[] =
    "8b7f1dcb26cffe8bc3a2f47c3aac140775c199fcd85eede967e3cc596e4dfffcf0792d2e5505a6b210e66e4bdc2a"
    "526835b4e7b2dc\n";
// The first 34 digits equal those of kEmptyFile32: both texts begin with the same 17 characters
// and are sealed with the same key stream.
constexpr char kTwoPairsFile32[] =
    "8b7f1dcb26cffe8bc3a2f47c3aac1407759e84ec8618b68b2a928b784a62bca8f06f74651db5531db1bc89a1a4a3"
    "28667e6c85de7687883601f512d7bce24b23db69158932142ad331d85a04701b6ca9bb21133bb3eb72d3e1bae7f2"
    "200664bb3c4943a9109b262368d32473cc69b292ed737832186cde983b041bbc8cbf0d0a3546fbfff1f99fabf02e"
    "fb\n";
constexpr char kEscapesFile32[] =
    "8b7f1dcb26cffe8bc3a2f47c3aac1407759e84ee851cb38d2a928b696d1ca1aab13b747f0ab85916b9a78ba1ffdd"
    "1c0a3a03c4e076aecd3603f349d7bce24b23db69158932142ad331d85a04701b6cb89c5f0e39f2a972d8f1b8e3f7"
    "261478bb713777c554f4671d68fa6173ce6fe992ed73773e1566d5913b041b35be2ec3b80caa37ba174032551317"
    "38\n";
constexpr char kEmptyFile16[] =
    "086478f0f9b6d5702c2fd2ae179a0f3032abab71f4e9c8d88cc21f0416e0def89b975053497ceb95f7649df752b1"
    "fb335a20754e3b\n";

// Byte i has the value i, so Counting(4) is 00 01 02 03.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  textformat::AppendHexLower(&out, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return out;
}

// The crosswalk file text for plain under key.
std::string SealToFile(const std::vector<uint8_t>& key, std::string plain) {
  // The text is taken by value because sealing overwrites it and adds the tag. EXPECT is used
  // since ASSERT cannot return from a function that has a result.
  base::Error err = SealInPlace(key, &plain);
  EXPECT_TRUE(err.ok()) << err.message();
  return ToHex(plain) + "\n";
}

// The plain text in a crosswalk file, or the error of opening it.
base::Result<std::string> OpenFile(const std::vector<uint8_t>& key, std::string_view file) {
  // Lenient decoding stops at the line feed, so only ciphertext and tag are left.
  std::vector<uint8_t> sealed = textformat::DecodeHexLenient(file);
  base::Result<size_t> n = OpenInPlace(key, sealed.data(), sealed.size());
  if (!n.err.ok()) return {"", n.err};
  // Ends at the plain text's length, which leaves out the tag still lying behind it.
  return {std::string(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n.value)),
          base::Error()};
}

// Ties the keys that the other tests build with Counting to the text of a key file.
TEST(GcmCipherTest, KeyFilesDecodeToTheKeys) {
  EXPECT_EQ(textformat::DecodeHexLenient(kKeyFile32), Counting(32));
  EXPECT_EQ(textformat::DecodeHexLenient(kKeyFile16), Counting(16));
}

// Each direction is compared with a stored constant, so a mistake made alike in sealing and
// opening would still show. The 24-byte key is covered only by the round trips below.
TEST(GcmCipherTest, SealsAndOpensKnownAnswers) {
  struct Case {
    size_t key_size;
    std::string plain;
    std::string file;
  };
  const Case cases[] = {
      {32, kEmptyCrosswalk, kEmptyFile32},
      {32, kTwoPairs, kTwoPairsFile32},
      {32, kEscapes, kEscapesFile32},
      {16, kEmptyCrosswalk, kEmptyFile16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::vector<uint8_t> key = Counting(c.key_size);
    // Two digits for each byte of text and tag, plus the line feed: 37 characters of text give 2 *
    // (37 + 16) + 1 = 107.
    EXPECT_EQ(c.file.size(), 2 * (c.plain.size() + kGcmTagSize) + 1);
    EXPECT_EQ(SealToFile(key, c.plain), c.file);
    base::Result<std::string> opened = OpenFile(key, c.file);
    // Stops here on failure, since the value is then just an empty string.
    ASSERT_TRUE(opened.err.ok()) << opened.err.message();
    EXPECT_EQ(opened.value, c.plain);
  }
}

// Sealing the empty message gives the tag H XOR GHASH(H, 0^128) = H, and
// sealing a zero block gives the first key-stream block as ciphertext.
TEST(GcmCipherTest, ExposesHashSubkeyAndFirstKeyStreamBlock) {
  struct Case {
    size_t key_size;
    std::string hash_subkey;
    std::string first_block;
  };
  const Case cases[] = {
      {32, "f29000b62a499fd0a9f39a6add2e7780", "f05d76ae4ab99fe5a6f69b3148c2363d"},
      {16, "c6a13b37878f5b826f4f8162a1c8d879", "7346139595c0b41e497bbde365f42d0a"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> key = Counting(c.key_size);
    // With no text the sealed message is the tag alone, 32 digits.
    EXPECT_EQ(SealToFile(key, ""), c.hash_subkey + "\n");
    // XOR with zero bytes leaves the key stream unchanged. The first 32 digits are the ciphertext
    // block; the tag follows and is cut off.
    EXPECT_EQ(SealToFile(key, std::string(16, '\0')).substr(0, 32), c.first_block);
  }
}

TEST(GcmCipherTest, RoundTripsEveryKeySizeAndLength) {
  for (size_t key_size : {16, 24, 32}) {
    // The lengths lie on and around the 16-byte block: none, a partial block, one exact block, one
    // byte over. 4097 is 256 blocks and one byte, still within a single kChunkSize chunk.
    for (size_t len : {0, 1, 15, 16, 17, 255, 4097}) {
      const std::vector<uint8_t> key = Counting(key_size);
      std::string plain(len, 'p');
      // The cast wraps modulo 256, so byte 37 is 259 - 256 = 3; the varied bytes would reveal
      // blocks that were swapped or repeated.
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 7);
      std::string buf = plain;
      ASSERT_TRUE(SealInPlace(key, &buf).ok());
      ASSERT_EQ(buf.size(), len + kGcmTagSize);
      auto* data = reinterpret_cast<uint8_t*>(buf.data());
      base::Result<size_t> n = OpenInPlace(key, data, buf.size());
      ASSERT_TRUE(n.err.ok()) << key_size << " " << len;
      // The buffer keeps its sealed length after opening, so only the first n.value bytes are
      // compared.
      EXPECT_EQ(buf.substr(0, n.value), plain);
    }
  }
}

TEST(GcmCipherTest, DetectsEveryChangeToTheSealedMessage) {
  const std::vector<uint8_t> key = Counting(32);
  std::string sealed = kTwoPairs;
  ASSERT_TRUE(SealInPlace(key, &sealed).ok());
  const size_t len = sealed.size();

  struct Case {
    const char* name;
    std::string message;
    std::vector<uint8_t> key;
  };
  std::string flipped_text = sealed;
  // Byte 5 lies in the ciphertext, while the last byte belongs to the tag, so the two changes test
  // both parts of the message.
  flipped_text[5] ^= 0x01;
  std::string flipped_tag = sealed;
  flipped_tag[len - 1] ^= '\x80';
  std::vector<uint8_t> other_key = key;
  // One changed bit keeps the key 32 bytes long, so it passes the size check and must fail at the
  // tag.
  other_key[31] ^= 0x01;
  // Cutting the last byte shifts the split, so the 16 bytes read as the tag begin with a
  // ciphertext byte. The 15-byte and empty messages are refused before any decryption. A 16-byte
  // key is a valid size, so it too must end in kCorruption and not kInvalidArgument.
  const Case cases[] = {
      {"flipped ciphertext byte", flipped_text, key},
      {"flipped tag byte", flipped_tag, key},
      {"truncated", sealed.substr(0, len - 1), key},
      {"tag only, text dropped", sealed.substr(len - kGcmTagSize), key},
      {"shorter than the tag", sealed.substr(0, kGcmTagSize - 1), key},
      {"empty", "", key},
      {"wrong key", sealed, other_key},
      {"wrong key size variant", sealed, Counting(16)},
  };
  for (const Case& c : cases) {
    // Opening writes to its input, so it gets a copy and the case stays const.
    std::string buf = c.message;
    base::Result<size_t> n = OpenInPlace(c.key, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    EXPECT_EQ(n.err.kind(), base::ErrorKind::kCorruption) << c.name;
    EXPECT_EQ(n.err.message(), "cipher: message authentication failed") << c.name;
  }
}

TEST(GcmCipherTest, RefusesInvalidKeySizes) {
  // Includes no key at all and the sizes next to 16 and 32, so that a range check in place of
  // exact sizes would fail.
  for (size_t key_size : {0, 7, 15, 31, 33}) {
    const std::vector<uint8_t> key = Counting(key_size);
    const std::string want = "crypto/aes: invalid key size " + std::to_string(key_size);

    std::string buf = kEmptyCrosswalk;
    base::Error err = SealInPlace(key, &buf);
    EXPECT_EQ(err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(err.message(), want);
    // Holds because the key size is checked before the buffer grows for the tag.
    EXPECT_EQ(buf, kEmptyCrosswalk);

    // This message is valid under the 32-byte key, so the key size is the only thing left to
    // refuse.
    std::vector<uint8_t> sealed = textformat::DecodeHexLenient(kEmptyFile32);
    base::Result<size_t> n = OpenInPlace(key, sealed.data(), sealed.size());
    EXPECT_EQ(n.err.kind(), base::ErrorKind::kInvalidArgument);
    EXPECT_EQ(n.err.message(), want);
  }
}

}  // namespace
}  // namespace crosslookup
