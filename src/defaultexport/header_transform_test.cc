#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "defaultexport/default_export.h"

namespace defaultexport {
namespace {

TEST(TransformHeaderRowTest, RenamesCellsThroughColumnMaps) {
  const configparser::StringMap column_maps = {
      {"visit date", "visit_date"}, {"mrn", "record_id"}, {"record_id", "again"}, {"skip me", ""},
      {"Age", "patient_age"},       {"état", "status"},
  };
  struct Case {
    std::string cell;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" Visit Date ", "visit_date"},
      {"Unknown Column ", "Unknown Column "},  // kept exactly as read
      {"Skip Me", "Skip Me"},                  // maps to the empty string
      {"Age", "Age"},                          // keys are only ever lower case
      {"\u00a0MRN\u2003", "record_id"},        // Unicode white space
      {"record_id", "again"},
      {"MRN", "record_id"},  // a replacement is not looked up again
      {"ÉTAT", "status"},
      {"", ""},
  };
  std::vector<std::string> row;
  row.reserve(std::size(cases));
  for (const Case& c : cases) row.push_back(c.cell);

  std::vector<std::string>& out = TransformHeaderRow(column_maps, row);
  EXPECT_EQ(&out, &row);
  ASSERT_EQ(row.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(row[i], cases[i].want) << "cell '" << cases[i].cell << "'";
  }
}

TEST(TransformHeaderRowTest, EmptyMapReturnsRowUnchanged) {
  std::vector<std::string> row = {" Visit Date ", "MRN", ""};
  const std::vector<std::string> before = row;
  EXPECT_EQ(&TransformHeaderRow({}, row), &row);
  EXPECT_EQ(row, before);
}

}  // namespace
}  // namespace defaultexport
