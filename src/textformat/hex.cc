#include "textformat/hex.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each half-byte h becomes '0' + h, plus the gap
  // from '9' + 1 to 'a' where h > 9; the high and low digits interleave.
  const __m128i low_half = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i h) {
    return _mm_add_epi8(_mm_add_epi8(h, zero), _mm_and_si128(_mm_cmpgt_epi8(h, nine), gap));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_half));
    const __m128i low = digits(_mm_and_si128(v, low_half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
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
