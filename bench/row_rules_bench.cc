// Throughput of the row rules on typical ten-column records: assembly with one
// repeated column, then the row check with a date of birth turned into an age.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "defaultexport/csv/row_rules.h"
#include "platform/env.h"

namespace defaultexport::csv {
namespace {

const std::vector<std::string> kHeader = {"record_id", "visit_date",   "patient_age", "sex",
                                          "race",      "ethnicity",    "zip_code",    "diagnosis",
                                          "diagnosis", "facility_name"};

std::vector<std::vector<std::string>> Records() {
  return {
      {"MRN0012345", "3/14/2024", "5/15/1980", "F", "White", "Not Hispanic", "02139", "J45.909",
       "E11.9", "North Clinic"},
      {" MRN0012346 ", "11/02/2023", "12/25/2019", "M", "Asian", "Hispanic", "02140", "I10", "",
       "North Clinic"},
      {"MRN0012347", "1/5/2024", "07/01/1955", "F", "Black", "Not Hispanic", "02141 ", "", "Z00.00",
       "South Clinic"},
      {"MRN0012348", "6/30/2022", "2/29/2000", "U", "Other", "Unknown", "02142", "R05", "R50.9",
       "Main Campus"},
  };
}

template <bool kClock>
void AssembleAndCheck(benchmark::State& state) {
  const auto records = Records();
  const FieldLayout layout(kHeader);
  const size_t record_id = layout.Find("record_id");
  const size_t visit_date = layout.Find("visit_date");
  const size_t patient_age = layout.Find("patient_age");
  platform::Env* clock = platform::Env::Default();
  const Date today = Today(*clock);
  std::vector<std::string> fields;
  size_t i = 0;
  for (auto _ : state) {
    assembleFields(layout, records[i++ & 3], ";", &fields);
    RowCheck check =
        kClock ? checkRow(fields[record_id], fields[visit_date], fields[patient_age], true, *clock)
               : checkRow(fields[record_id], fields[visit_date], fields[patient_age], true, today);
    if (check.outcome == rowOutcome::rowValid) fields[patient_age] = std::move(check.patientAge);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items_per_second = rows per second");
}
BENCHMARK(AssembleAndCheck<false>)->Name("AssembleAndCheck/TodayOncePerFile");
BENCHMARK(AssembleAndCheck<true>)->Name("AssembleAndCheck/ClockPerRow");

void AssembleOnly(benchmark::State& state) {
  const auto records = Records();
  const FieldLayout layout(kHeader);
  std::vector<std::string> fields;
  size_t i = 0;
  for (auto _ : state) {
    assembleFields(layout, records[i++ & 3], ";", &fields);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AssembleOnly);

void CheckOnly(benchmark::State& state) {
  const Date today{2024, 6, 15};
  for (auto _ : state) {
    RowCheck check = checkRow("MRN0012345", "3/14/2024", "5/15/1980", true, today);
    benchmark::DoNotOptimize(check);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckOnly);

}  // namespace
}  // namespace defaultexport::csv

BENCHMARK_MAIN();
