// JSON writer and reader on a crosswalk-sized document: one object of two
// string maps with 900,000 short entries each (about 36 MB).
//
// Before the timed runs, main measures one cold read as a program does it at
// start, on a fresh heap: its time and the extra memory it holds at its peak
// (the growth of the process's peak resident size; Linux only), for
// validation alone and for validation plus building the two maps, with the
// number of page faults taken. Every read sets up a new parser, so the timed
// runs that follow pay for touching its fresh buffers each time; where first
// touches are slow (some virtual machines), that dominates the figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "textformat/json_reader.h"
#include "textformat/json_writer.h"

namespace {

using StringMap = std::map<std::string, std::string>;

constexpr int kEntries = 900000;

struct Crosswalk {
  StringMap byMrn;
  StringMap byId;
};

Crosswalk MakeCrosswalk() {
  Crosswalk c;
  for (int i = 0; i < kEntries; ++i) {
    std::string mrn = std::to_string(10000000 + 7 * i);
    std::string id = std::to_string(100000 + i);
    c.byMrn.emplace_hint(c.byMrn.end(), mrn, id);
    c.byId.emplace_hint(c.byId.end(), std::move(id), std::move(mrn));
  }
  return c;
}

void AppendCrosswalk(std::string* out, const Crosswalk& c) {
  out->append(R"({"byMrn":)");
  textformat::AppendJsonStringMap(out, c.byMrn);
  out->append(R"(,"byId":)");
  textformat::AppendJsonStringMap(out, c.byId);
  out->push_back('}');
}

base::Error ReadCrosswalk(const std::string& text, size_t capacity, Crosswalk* c) {
  return textformat::ReadJsonObject(
      text,
      [c](std::string_view name, textformat::JsonValue& value) {
        return value.GetStringMap(name == "byMrn" ? &c->byMrn : &c->byId);
      },
      capacity);
}

base::Error ValidateOnly(const std::string& text, size_t capacity) {
  return textformat::ReadJsonObject(
      text, [](std::string_view, textformat::JsonValue&) { return base::Error(); }, capacity);
}

// The sample, built once: the maps and their text with kJsonPadding readable
// bytes after it.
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

void BM_WriteCrosswalk(benchmark::State& state) {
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
BENCHMARK(BM_WriteCrosswalk)->ArgName("reused")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ValidateOnly(benchmark::State& state) {
  const std::string& text = sample->text;
  const size_t capacity = state.range(0) ? text.capacity() : 0;
  for (auto _ : state) {
    base::Error err = ValidateOnly(text, capacity);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidateOnly)->ArgName("in_place")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ReadCrosswalk(benchmark::State& state) {
  const std::string& text = sample->text;
  const size_t capacity = state.range(0) ? text.capacity() : 0;
  for (auto _ : state) {
    auto c = std::make_unique<Crosswalk>();
    base::Error err = ReadCrosswalk(text, capacity, c.get());
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    state.PauseTiming();
    c.reset();  // freeing the maps is not part of reading
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCrosswalk)->ArgName("in_place")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sample = new Sample;
  sample->text.reserve(size_t{48} << 20);
  AppendCrosswalk(&sample->text, sample->crosswalk);
  const std::string& text = sample->text;
  const double text_mb = static_cast<double>(text.size()) / (1 << 20);

  const Cost validate = Measure([&] {
    if (!ValidateOnly(text, text.capacity()).ok()) std::printf("validation failed\n");
  });
  auto read_back = std::make_unique<Crosswalk>();
  const Cost read = Measure([&] {
    if (!ReadCrosswalk(text, text.capacity(), read_back.get()).ok()) std::printf("read failed\n");
  });
  if (read_back->byMrn != sample->crosswalk.byMrn || read_back->byId != sample->crosswalk.byId) {
    std::printf("read back differs\n");
  }
  read_back.reset();
  std::printf("text %.1f MB, one cold read in place:\n", text_mb);
  for (const auto& [what, cost] :
       {std::pair{"validation", validate}, {"validation + maps", read}}) {
    std::printf("  %-17s %.3f s, %6.1f MB extra (%.2fx text), %ld page faults\n", what,
                cost.seconds, cost.extra_mb, cost.extra_mb / text_mb, cost.faults);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
