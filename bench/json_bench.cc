// JSON writer and readers on a crosswalk-sized document: one object of two
// string maps with 900,000 short entries each (about 36 MB). The streaming
// reader, which the crosswalk uses, is set against simdjson's full parser
// validating the same text (the DOM reader the configuration uses).
//
// Before the timed runs, main measures one cold read of each as a program
// does it at start, on a fresh heap: its time and the extra memory it holds
// at its peak (the growth of the process's peak resident size; Linux only),
// with the number of page faults taken. Where first touches of fresh memory
// are slow (some virtual machines), those dominate a cold read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "textformat/json_object_stream.h"
#include "textformat/json_reader.h"
#include "textformat/json_writer.h"

namespace {

using StringMap = std::map<std::string, std::string>;

constexpr int kEntries = 900000;

struct Crosswalk {
  StringMap by_mrn;
  StringMap by_id;
};

Crosswalk MakeCrosswalk() {
  Crosswalk c;
  for (int i = 0; i < kEntries; ++i) {
    std::string mrn = std::to_string(10000000 + 7 * i);
    std::string id = std::to_string(100000 + i);
    c.by_mrn.emplace_hint(c.by_mrn.end(), mrn, id);
    c.by_id.emplace_hint(c.by_id.end(), std::move(id), std::move(mrn));
  }
  return c;
}

void AppendCrosswalk(std::string* out, const Crosswalk& c) {
  out->append(R"({"byMrn":)");
  textformat::AppendJsonStringMap(out, c.by_mrn);
  out->append(R"(,"byId":)");
  textformat::AppendJsonStringMap(out, c.by_id);
  out->push_back('}');
}

// Streams both maps, counting their entries.
base::Error StreamCrosswalk(const std::string& text, size_t* entries) {
  static constexpr std::string_view kKeys[] = {"byMrn", "byId"};
  return textformat::StreamJsonStringObjects(text, kKeys,
                                             [entries](int, std::string_view, std::string_view) {
                                               ++*entries;
                                               return base::Error();
                                             });
}

base::Error ValidateOnly(const std::string& text) {
  return textformat::ReadJsonObject(
      text, [](std::string_view, textformat::JsonValue&) { return base::Error(); });
}

// The sample, built once: the maps and their text.
struct Sample {
  Crosswalk crosswalk = MakeCrosswalk();
  std::string text;
};

Sample* sample;

long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Minor page faults of the process so far: each first touch of fresh memory
// costs one, which on some virtual machines is most of a cold read's time.
long MinorFaults() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 8 && fields >> field; ++i) {
  }
  return field.empty() ? 0 : std::stol(field);
}

struct Cost {
  double seconds;
  double extra_mb;  // growth of the peak resident size
  long faults;
};

template <typename F>
Cost Measure(F f) {
  std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
  const long before = PeakResidentKb();
  const long faults = MinorFaults();
  const auto start = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), static_cast<double>(PeakResidentKb() - before) / 1024.0,
          MinorFaults() - faults};
}

void WriteCrosswalk(benchmark::State& state) {
  const bool reserved = state.range(0) != 0;
  std::string text;
  for (auto _ : state) {
    if (reserved) {
      text.clear();  // keeps the capacity of the previous round
    } else {
      text = std::string();
    }
    AppendCrosswalk(&text, sample->crosswalk);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(WriteCrosswalk)->ArgName("reused")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void ValidateWithSimdjson(benchmark::State& state) {
  const std::string& text = sample->text;
  for (auto _ : state) {
    base::Error err = ValidateOnly(text);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ValidateWithSimdjson)->Unit(benchmark::kMillisecond);

void StreamEntries(benchmark::State& state) {
  const std::string& text = sample->text;
  for (auto _ : state) {
    size_t entries = 0;
    base::Error err = StreamCrosswalk(text, &entries);
    if (!err.ok() || entries != size_t{2} * kEntries) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StreamEntries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sample = new Sample;
  sample->text.reserve(size_t{48} << 20);
  AppendCrosswalk(&sample->text, sample->crosswalk);
  const std::string& text = sample->text;
  const double text_mb = static_cast<double>(text.size()) / (1 << 20);

  size_t entries = 0;
  const Cost stream = Measure([&] {
    if (!StreamCrosswalk(text, &entries).ok()) std::printf("stream failed\n");
  });
  if (entries != size_t{2} * kEntries) std::printf("streamed %zu entries\n", entries);
  const Cost validate = Measure([&] {
    if (!ValidateOnly(text).ok()) std::printf("validation failed\n");
  });
  std::printf("text %.1f MB, one cold read:\n", text_mb);
  for (const auto& [what, cost] :
       {std::pair{"stream entries", stream}, {"simdjson DOM", validate}}) {
    std::printf("  %-15s %.3f s, %6.1f MB extra (%.2fx text), %ld page faults\n", what,
                cost.seconds, cost.extra_mb, cost.extra_mb / text_mb, cost.faults);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
