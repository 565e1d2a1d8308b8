// The price of the progress line in a row loop: one Update per row with the
// line off (standard error not a terminal: the loop of a scheduled run) and
// on (a terminal that keeps every write: the clock read per row, a drawing
// every quarter second), beside a baseline loop that only
// counts the rows. Prints each time per row and the ratios to the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmdline/progress_line.h"
#include "testutil/terminal_env.h"

namespace {

void Baseline(benchmark::State& state) {
  uint64_t rows = 0;
  for (auto _ : state) {
    ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(Baseline);

// The line off (standard error no terminal) with argument 0, on with 1.
void Update(benchmark::State& state) {
  // The real clock; standard error a terminal or not, as asked.
  testutil::TerminalEnv env(state.range(0) != 0);
  cmdline::ProgressLine line(&env);
  line.Start("auto_file.20240309120000.csv");
  uint64_t rows = 0;
  for (auto _ : state) {
    line.Update(++rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(Update)->Arg(0)->Arg(1);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.Ns("Baseline");
  if (base > 0) {
    const double off = reporter.Ns("Update/0"), on = reporter.Ns("Update/1");
    std::printf("per row: baseline %.2f ns, off %.2f ns, on %.2f ns\n", base, off, on);
    std::printf("ratio off/baseline: %.2f  on/baseline: %.2f\n", off / base, on / base);
  }
  benchmark::Shutdown();
  return 0;
}
