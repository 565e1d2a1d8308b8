#include "defaultexport/csv/record_batch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace defaultexport::csv {
namespace {

using Texts = std::vector<std::string>;

// The fields of every record of batch, read through rows taken before.
std::vector<Texts> Read(const std::vector<RowFields>& rows) {
  std::vector<Texts> out;
  for (const RowFields& row : rows) {
    Texts fields;
    for (size_t p = 0; p < row.Size(); ++p) fields.emplace_back(row[p]);
    out.push_back(fields);
  }
  return out;
}

textformat::CsvRecord RecordOf(const Texts& texts) {
  textformat::CsvRecord record;
  for (const std::string& text : texts) record.Add(text);
  return record;
}

TEST(RecordBatchTest, RecordsAreAssembledAsOneByOne) {
  const FieldLayout layout(Texts{"a", "b", "a", "c"});
  RecordBatch batch;
  batch.Clear(layout.Names().size());
  ASSERT_TRUE(batch.AddAssembled(layout, RecordOf({" x ", "", "y", "\xC2\xA0z"}), ";"));
  batch.AddEmpty();
  ASSERT_TRUE(batch.AddAssembled(layout, RecordOf({"", "b", "", ""}), ";"));
  ASSERT_EQ(batch.Size(), 3u);
  std::vector<RowFields> rows = {batch.Row(0), batch.Row(1), batch.Row(2)};
  EXPECT_EQ(Read(rows), (std::vector<Texts>{{"x;y", "", "z"}, {"", "", ""}, {"", "b", ""}}));

  batch.Clear(1);
  EXPECT_EQ(batch.Size(), 0u);
  EXPECT_EQ(batch.Bytes(), 0u);
}

// Fields of every size from empty to longer than a small buffer's growth,
// replaced by shorter, equal and longer texts at every position while more
// records keep coming, so that the buffer moves many times while rows taken
// at the start are read on: every field must read as last set.
TEST(RecordBatchTest, FieldsReadAsLastSetWhileTheBufferGrowsAndMoves) {
  constexpr size_t kWidth = 4;
  std::mt19937 rng(11);
  auto text = [&](size_t size) {
    std::string s(size, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  const size_t kSizes[] = {0, 1, 5, 6, 7, 15, 16, 100, 300, 5000};
  Texts header;
  for (size_t p = 0; p < kWidth; ++p) header.push_back("f" + std::to_string(p));
  const FieldLayout layout(header);

  RecordBatch batch;
  batch.Clear(kWidth);
  std::vector<Texts> want;
  std::vector<RowFields> rows;
  for (int step = 0; step < 400; ++step) {
    if (want.empty() || rng() % 3 != 0) {
      Texts fields;
      for (size_t p = 0; p < kWidth; ++p) fields.push_back(text(kSizes[rng() % std::size(kSizes)]));
      ASSERT_TRUE(batch.AddAssembled(layout, RecordOf(fields), ","));
      rows.push_back(batch.Row(want.size()));
      want.push_back(fields);
    } else {
      const size_t record = rng() % want.size();
      const size_t position = rng() % kWidth;
      const std::string replacement = text(kSizes[rng() % std::size(kSizes)]);
      batch.SetField(record, position, replacement);
      want[record][position] = replacement;
    }
    ASSERT_EQ(Read(rows), want) << "step " << step;
  }
  EXPECT_EQ(batch.Size(), want.size());
}

}  // namespace
}  // namespace defaultexport::csv
