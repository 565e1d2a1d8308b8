// Crosswalk at 10,000, 100,000 and 899,999 pairs: time and peak memory of
// opening it (GetLookups) against reading and decrypting the same file, the
// time of one save after one new pair against writing and flushing to disk a
// file of the same size; and the time to open an empty crosswalk.
//
//   crosswalk_bench [pairs...]        default: 10000 100000 899999
//   crosswalk_bench --write DIR pairs  leaves such a crosswalk in DIR
//
// Opening and the read-and-decrypt baseline each run in a child process
// (this program with --open DIR or --read DIR), so that each starts with
// fresh memory and its peak memory is its own; the median of five runs is
// shown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crosslookup/crosswalk_file.h"
#include "crosslookup/lookup_map.h"
#include "testutil/temp_dir.h"
#include "textformat/hex.h"
#include "textformat/json_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Peak resident memory of this process in MB, from /proc (Linux only).
double PeakMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int OpenOnly(const char* dir) {
  auto start = Clock::now();
  base::Result<crosslookup::LookupMap> map =
      crosslookup::OpenLookups({platform::Env::Default(), dir});
  double secs = Seconds(start);
  if (!map.err.ok()) {
    std::fprintf(stderr, "open failed: %s\n", map.err.message().c_str());
    return 1;
  }
  std::printf("%.4f %.1f %zu\n", secs, PeakMegabytes(), map.value.Size());
  return 0;
}

// The baseline: what opening must do at the least, reading the crosswalk
// file and decrypting it in place.
int ReadOnly(const char* dir) {
  platform::Env* env = platform::Env::Default();
  auto start = Clock::now();
  base::Result<std::string> key_text = env->ReadFile(fs::path(dir) / "file.txt");
  std::vector<uint8_t> key = textformat::DecodeHexLenient(key_text.value);
  std::string buf;
  base::Result<size_t> plain = crosslookup::decryptIt(env, fs::path(dir) / "file.json", &buf, key);
  double secs = Seconds(start);
  if (!plain.err.ok()) {
    std::fprintf(stderr, "read failed: %s\n", plain.err.message().c_str());
    return 1;
  }
  std::printf("%.4f %.1f %zu\n", secs, PeakMegabytes(), plain.value);
  return 0;
}

// Runs this program with mode on dir five times; the median seconds and peak
// megabytes.
std::pair<double, double> MedianOfChildren(const char* self, const char* mode,
                                           const fs::path& dir) {
  std::vector<double> secs, peaks;
  for (int i = 0; i < 5; ++i) {
    const fs::path out = dir.parent_path() / "child.txt";
    std::string cmd = std::string(self) + " " + mode + " " + dir.string() + " > " + out.string();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "child failed\n");
      std::exit(1);
    }
    double s = 0, mb = 0;
    std::ifstream(out) >> s >> mb;
    secs.push_back(s);
    peaks.push_back(mb);
  }
  std::sort(secs.begin(), secs.end());
  std::sort(peaks.begin(), peaks.end());
  return {secs[2], peaks[2]};
}

void WriteCrosswalk(const fs::path& lookup, int pairs) {
  std::vector<uint32_t> ids(crosslookup::kIdCount);
  std::iota(ids.begin(), ids.end(), crosslookup::kFirstId);
  std::mt19937 rng(42);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::map<std::string, std::string> k2m, m2k;
  for (int i = 0; i < pairs; ++i) {
    char mrn[16];
    std::snprintf(mrn, sizeof mrn, "MRN%08d", i);
    std::string id = std::to_string(ids[i]);
    k2m.emplace(id, mrn);
    m2k.emplace(mrn, id);
  }
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string key_text;
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : key) key_text += {kHex[b >> 4], kHex[b & 15]};
  key_text += '\n';
  std::ofstream(lookup / "file.txt") << key_text;
  std::string text = R"({"kelvaneToMrn":)";
  textformat::AppendJsonStringMap(&text, k2m);
  text += R"(,"mrnToKelvane":)";
  textformat::AppendJsonStringMap(&text, m2k);
  text += "}";
  if (!crosslookup::encryptIt(platform::Env::Default(), lookup / "file.json", &text, key)
           .err.ok()) {
    std::exit(1);
  }
}

void Measure(const char* self, int pairs) {
  testutil::TempDir dir;
  fs::path lookup = dir / "lookup";
  fs::create_directory(lookup);
  // Three pairs short, so that the three saves measured below add the last.
  WriteCrosswalk(lookup, pairs - 3);
  const auto file_size = fs::file_size(lookup / "file.json");
  auto [open_secs, peak_mb] = MedianOfChildren(self, "--open", lookup);
  auto [read_secs, read_mb] = MedianOfChildren(self, "--read", lookup);

  auto map = crosslookup::OpenLookups({platform::Env::Default(), lookup});
  std::vector<double> saves, raws;
  // The baseline writes the crosswalk file's own bytes: a virtual disk may
  // store repetitive data faster than real content.
  const std::string same_size = testutil::ReadFileOrDie(lookup / "file.json");
  for (int i = 0; i < 3; ++i) {
    // Each round adds a pair.
    auto start = Clock::now();
    base::Error err = map.value.TryAddMrnGetKelvaneId("new" + std::to_string(i)).err;
    saves.push_back(Seconds(start));
    if (!err.ok()) std::fprintf(stderr, "save failed: %s\n", err.message().c_str());

    fs::path raw = dir / ("raw" + std::to_string(i));
    start = Clock::now();
    err = platform::CreateExclusive(platform::Env::Default(), raw, same_size, 0644).err;
    raws.push_back(Seconds(start));
    if (!err.ok()) std::fprintf(stderr, "raw write failed: %s\n", err.message().c_str());
  }
  std::sort(saves.begin(), saves.end());
  std::sort(raws.begin(), raws.end());
  std::printf("%8d %7.1f MB %9.4f s %9.4f s %6.2fx %8.1f MB %8.1f MB %9.4f s %9.4f s %6.2fx\n",
              pairs, static_cast<double>(file_size) / 1e6, open_secs, read_secs,
              open_secs / read_secs, peak_mb, read_mb, saves[1], raws[1], saves[1] / raws[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return OpenOnly(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--read") return ReadOnly(argv[2]);
  // Leaves a crosswalk of the given size in DIR, for profiling by hand.
  if (argc == 4 && std::string(argv[1]) == "--write") {
    WriteCrosswalk(argv[2], std::atoi(argv[3]));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 899999};
  {
    // An empty crosswalk: what every start of a new site costs.
    testutil::TempDir dir;
    fs::path lookup = dir / "lookup";
    fs::create_directory(lookup);
    WriteCrosswalk(lookup, 0);
    auto [secs, mb] = MedianOfChildren(argv[0], "--open", lookup);
    std::printf("empty crosswalk: GetLookups %.2f ms, peak memory %.1f MB\n\n", secs * 1e3, mb);
  }
  std::printf(
      "   pairs      file  GetLookups read+decrypt  ratio  peak open  peak read   one Save "
      "write+fsync  ratio\n");
  for (int pairs : sizes) Measure(argv[0], pairs);
  return 0;
}
