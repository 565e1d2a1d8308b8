#include "textformat/hex.h"

#include <array>
#include <cstring>

namespace textformat {
namespace {

// Two digits per byte value, in memory order, ready to be copied.
constexpr std::array<std::array<char, 2>, 256> MakeEncodeTable() {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {kDigits[b >> 4], kDigits[b & 15]};
  return t;
}

// A digit's value shifted into place, or kBad for any other character.
// OR-ing the high and low entries of a pair gives the byte in the low eight
// bits and kBad when either character is no digit.
constexpr uint16_t kBad = 0x100;

constexpr std::array<uint16_t, 256> MakeDecodeTable(int shift) {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    t[c] = v < 0 ? kBad : static_cast<uint16_t>(v << shift);
  }
  return t;
}

constexpr auto kEncode = MakeEncodeTable();
constexpr auto kDecodeHigh = MakeDecodeTable(4);
constexpr auto kDecodeLow = MakeDecodeTable(0);

inline uint16_t DecodePair(const unsigned char* p) { return kDecodeHigh[p[0]] | kDecodeLow[p[1]]; }

}  // namespace

void AppendHexLower(std::string* out, std::span<const uint8_t> bytes) {
  const size_t start = out->size();
  out->resize(start + 2 * bytes.size());
  char* dst = out->data() + start;
  const uint8_t* src = bytes.data();
  const size_t n = bytes.size();
  constexpr size_t kBlock = 8;
  size_t i = 0;
  // Blocks of sixteen digits assembled in registers and stored at once.
  for (; i + kBlock <= n; i += kBlock) {
    char block[2 * kBlock];
    for (size_t k = 0; k < kBlock; ++k) std::memcpy(block + 2 * k, kEncode[src[i + k]].data(), 2);
    std::memcpy(dst + 2 * i, block, sizeof block);
  }
  for (; i < n; ++i) std::memcpy(dst + 2 * i, kEncode[src[i]].data(), 2);
}

size_t DecodeHexLenient(std::string_view text, uint8_t* out) {
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t pairs = text.size() / 2;
  constexpr size_t kBlock = 8;
  size_t i = 0;
  // Whole blocks without a branch per pair; the first block holding a bad
  // pair is left to the pair-by-pair loop below.
  for (; i + kBlock <= pairs; i += kBlock) {
    uint8_t block[kBlock];
    uint16_t bad = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      const uint16_t v = DecodePair(src + 2 * (i + k));
      bad |= v;
      block[k] = static_cast<uint8_t>(v);
    }
    if (bad & kBad) break;
    std::memcpy(out + i, block, kBlock);
  }
  for (; i < pairs; ++i) {
    const uint16_t v = DecodePair(src + 2 * i);
    if (v & kBad) break;
    out[i] = static_cast<uint8_t>(v);
  }
  return i;
}

std::vector<uint8_t> DecodeHexLenient(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 2);
  out.resize(DecodeHexLenient(text, out.data()));
  return out;
}

}  // namespace textformat
