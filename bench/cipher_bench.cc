// Throughput of the crosswalk file's codec on a 36 MB message: hexadecimal
// encoding and decoding, and AES-GCM sealing and opening. Bytes processed
// count the binary side (the hexadecimal text is twice as long).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crosslookup/gcm_cipher.h"
#include "textformat/hex.h"

namespace {

constexpr size_t kMessageSize = 36u << 20;

std::string Message() {
  std::string m(kMessageSize, '\0');
  uint32_t x = 12345;
  for (char& c : m) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return m;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::vector<uint8_t> kKey = [] {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}();

void HexEncode(benchmark::State& state) {
  const std::string message = Message();
  std::string text;
  text.reserve(2 * message.size() + 1);
  for (auto _ : state) {
    text.clear();
    textformat::AppendHexLower(&text, Bytes(message));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(HexEncode)->Unit(benchmark::kMillisecond);

void HexDecode(benchmark::State& state) {
  const std::string message = Message();
  std::string text;
  textformat::AppendHexLower(&text, Bytes(message));
  text.push_back('\n');
  std::vector<uint8_t> out(text.size() / 2);
  for (auto _ : state) {
    size_t n = textformat::DecodeHexLenient(text, out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(HexDecode)->Unit(benchmark::kMillisecond);

// Each round seals the previous round's ciphertext again: the same work as
// sealing fresh text, without a copy.
void Seal(benchmark::State& state) {
  std::string buf = Message();
  buf.reserve(kMessageSize + crosslookup::kGcmTagSize);
  for (auto _ : state) {
    buf.resize(kMessageSize);
    base::Error err = crosslookup::SealInPlace(kKey, &buf);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(Seal)->Unit(benchmark::kMillisecond);

// Opening decrypts in place, so each round restores the sealed message first;
// CopyOnly measures that copy alone.
void Open(benchmark::State& state) {
  std::string sealed = Message();
  if (!crosslookup::SealInPlace(kKey, &sealed).ok()) state.SkipWithError("seal failed");
  std::string buf = sealed;
  for (auto _ : state) {
    buf.assign(sealed);
    base::Result<size_t> n =
        crosslookup::OpenInPlace(kKey, reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    if (!n.err.ok()) state.SkipWithError(n.err.message().c_str());
    benchmark::DoNotOptimize(n.value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(Open)->Unit(benchmark::kMillisecond);

void CopyOnly(benchmark::State& state) {
  const std::string message = Message();
  std::string buf = message;
  for (auto _ : state) {
    buf.assign(message);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(CopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
