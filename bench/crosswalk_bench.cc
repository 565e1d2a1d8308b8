// Crosswalk at 10,000, 100,000 and 899,999 pairs: time and peak memory of
// opening it, time of one save after one new pair, and the time to write and
// flush to disk a file of the same size, for comparison.
//
//   crosswalk_bench [pairs...]        default: 10000 100000 899999
//   crosswalk_bench --write DIR pairs  leaves such a crosswalk in DIR
//
// Opening runs in a child process (this program with --open DIR) so that its
// peak memory is its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "crosslookup/crosswalk_file.h"
#include "crosslookup/lookup_map.h"
#include "testutil/temp_dir.h"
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
  std::printf("%.3f %.1f %zu\n", secs, PeakMegabytes(), map.value.size());
  return 0;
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

  std::string cmd =
      std::string(self) + " --open " + lookup.string() + " > " + (dir / "open.txt").string();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  double open_secs = 0, peak_mb = 0;
  std::ifstream(dir / "open.txt") >> open_secs >> peak_mb;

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
  std::printf("%8d  %8.1f MB  %10.3f s  %9.1f MB  %9.3f s  %13.3f s  %6.2fx\n", pairs,
              static_cast<double>(file_size) / 1e6, open_secs, peak_mb, saves[1], raws[1],
              saves[1] / raws[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--open") return OpenOnly(argv[2]);
  // Leaves a crosswalk of the given size in DIR, for profiling by hand.
  if (argc == 4 && std::string(argv[1]) == "--write") {
    WriteCrosswalk(argv[2], std::atoi(argv[3]));
    return 0;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 899999};
  std::printf(
      "   pairs      file    GetLookups   peak memory   one Save   write+fsync same size"
      "  ratio\n");
  for (int pairs : sizes) Measure(argv[0], pairs);
  return 0;
}
