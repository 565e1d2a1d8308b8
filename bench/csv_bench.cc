// Throughput of the CSV reader and the CSV file writer on a 200 MB file of
// typical visit rows (ten columns, some of them quoted), through the real
// file system. Prints MB/s (10^6 bytes per second, wall-clock time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_reader.h"
#include "textformat/csv_writer.h"

namespace {

using Record = std::vector<std::string>;

constexpr size_t kFileBytes = 200'000'000;

testutil::TempDir* g_dir = nullptr;
std::vector<Record>* g_rows = nullptr;

void DieOn(const base::Error& err) {
  if (err.ok()) return;
  std::fprintf(stderr, "csv_bench: %s\n", err.message().c_str());
  std::exit(1);
}

// A few thousand distinct visit rows; the file repeats them.
std::vector<Record> VisitRows() {
  static const char* const kFacilities[] = {"St. Mary's Hospital, East Wing", "General Hospital",
                                            "Clinic \"Northside\"", "County Medical Center"};
  static const char* const kDepartments[] = {"Cardiology", "Emergency", "Pediatrics",
                                             "Orthopedics, Sports"};
  static const char* const kNotes[] = {"", "follow-up in 2 weeks",
                                       "patient said \"feeling better\"",
                                       "referred to specialist;\nsee letter"};
  std::mt19937 rng(42);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<Record> rows;
  rows.push_back({"record_id", "visit_date", "patient_age", "sex", "facility", "department",
                  "diagnosis_code", "zip", "phone", "notes"});
  for (int i = 0; i < 4096; ++i) {
    char date[16];
    std::snprintf(date, sizeof date, "%02zu/%02zu/20%02zu", pick(12) + 1, pick(28) + 1, pick(24));
    char dob[16];
    std::snprintf(dob, sizeof dob, "%02zu/%02zu/19%02zu", pick(12) + 1, pick(28) + 1,
                  pick(90) + 10);
    char phone[20];
    std::snprintf(phone, sizeof phone, "(555) %03zu-%04zu", pick(1000), pick(10000));
    char mrn[16];
    std::snprintf(mrn, sizeof mrn, "MRN%07zu", pick(10000000));
    char code[8];
    std::snprintf(code, sizeof code, "I%02zu.%zu", 10 + pick(90), pick(10));
    rows.push_back({mrn, date, pick(2) ? std::string(dob) : std::to_string(pick(100)),
                    pick(2) ? "F" : "M", kFacilities[pick(std::size(kFacilities))],
                    kDepartments[pick(std::size(kDepartments))], code,
                    std::to_string(10000 + pick(90000)), phone, kNotes[pick(std::size(kNotes))]});
  }
  return rows;
}

// Writes rows over and over until the file holds at least kFileBytes;
// returns its size. The row pool's size is known, so whole rounds of it are
// written without counting bytes record by record.
size_t WriteFile(const std::filesystem::path& path, const std::vector<Record>& rows) {
  std::string round;
  for (size_t i = 1; i < rows.size(); ++i) textformat::AppendCsvRecord(&round, rows[i]);
  const size_t rounds = (kFileBytes + round.size() - 1) / round.size();

  auto file = platform::Env::Default()->CreateTruncate(path);
  DieOn(file.err);
  textformat::CsvFileWriter writer(file.value.get());
  DieOn(writer.Write(rows[0]));
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t i = 1; i < rows.size(); ++i) DieOn(writer.Write(rows[i]));
  }
  DieOn(writer.Flush());
  DieOn(file.value->Close());
  return std::filesystem::file_size(path);
}

size_t ReadFields(textformat::CsvReader& reader) {
  Record fields;
  size_t count = 0;
  for (;;) {
    base::Error err;
    const textformat::CsvReadStatus status = reader.Next(&fields, &err);
    if (status == textformat::CsvReadStatus::kEnd) return count;
    DieOn(err);
    count += fields.size();
  }
}

void SetMegabytes(benchmark::State& state, size_t bytes_per_iteration) {
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(bytes_per_iteration) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void CsvFileWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = WriteFile(*g_dir / "write.csv", *g_rows);
  SetMegabytes(state, bytes);
}

void CsvReaderFile(benchmark::State& state) {
  const std::filesystem::path path = *g_dir / "read.csv";
  const size_t bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    auto file = platform::Env::Default()->OpenSequential(path);
    DieOn(file.err);
    textformat::CsvReader reader(file.value.get(), ",");
    benchmark::DoNotOptimize(ReadFields(reader));
  }
  SetMegabytes(state, bytes);
}

void CsvReaderMemory(benchmark::State& state) {
  auto text = platform::Env::Default()->ReadFile(*g_dir / "read.csv");
  DieOn(text.err);
  for (auto _ : state) {
    textformat::CsvReader reader(std::string_view(text.value), ",");
    benchmark::DoNotOptimize(ReadFields(reader));
  }
  SetMegabytes(state, text.value.size());
}

BENCHMARK(CsvFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CsvReaderFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CsvReaderMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testutil::TempDir dir;
  std::vector<Record> rows = VisitRows();
  g_dir = &dir;
  g_rows = &rows;
  WriteFile(dir / "read.csv", rows);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
