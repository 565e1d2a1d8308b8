#include "defaultexport/csv/row_rules.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "testutil/fake_clock_env.h"

namespace defaultexport::csv {
namespace {

using Texts = std::vector<std::string>;

TEST(DatePatternTest, AcceptsMonthDayYearInRange) {
  for (const char* s : {"1/1/2019", "01/01/2019", "12/31/2999", "10/09/1000", "9/9/1999",
                        "02/29/2000", "2/30/2019", "4/31/2019", "11/20/2024"}) {
    EXPECT_TRUE(datePattern.Matches(s)) << s;
  }
}

TEST(DatePatternTest, RefusesEverythingElse) {
  for (const char* s : {"13/1/2019",  "2019-01-01",   "1/1/19",    "0/1/2019",   "1/1/2019\n",
                        "00/01/2019", "1/0/2019",     "1/32/2019", "012/1/2019", "1/001/2019",
                        "1/1/3000",   "1/1/0999",     "1/1/20190", " 1/1/2019",  "1/1/2019 ",
                        "",           "1//2019",      "/1/2019",   "1/1/",       "1-1-2019",
                        "1/1/2O19",   "1/1/\uFF12019"}) {
    EXPECT_FALSE(datePattern.Matches(s)) << s;
  }
}

TEST(ReadDateTest, ReadsCalendarDatesAndZeroForTheRest) {
  struct Case {
    const char* text;
    Date want;
  };
  const Case cases[] = {
      {"1/1/2019", {2019, 1, 1}},     {"01/02/2019", {2019, 1, 2}},
      {"12/31/2999", {2999, 12, 31}}, {"2/29/2000", {2000, 2, 29}},
      {"2/29/2020", {2020, 2, 29}},   {"12/31/0999", {999, 12, 31}},
      {"2/29/1900", kZeroDate},       {"2/29/2019", kZeroDate},
      {"2/30/2019", kZeroDate},       {"4/31/2019", kZeroDate},
      {"13/1/2019", kZeroDate},       {"0/1/2019", kZeroDate},
      {"1/0/2019", kZeroDate},        {"1/1/19", kZeroDate},
      {"6/30/1", kZeroDate},          {"1/1/2019\n", kZeroDate},
      {"001/1/2019", kZeroDate},      {"1/1/+019", kZeroDate},
      {"2019-01-01", kZeroDate},      {"", kZeroDate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadDate(c.text), c.want) << c.text;
  }
}

TEST(WriteDateTest, WritesWithoutLeadingZerosAndAFourDigitYear) {
  EXPECT_EQ(WriteDate({2019, 3, 7}), "3/7/2019");
  EXPECT_EQ(WriteDate({2024, 12, 25}), "12/25/2024");
  EXPECT_EQ(WriteDate({5, 1, 1}), "1/1/0005");
  EXPECT_EQ(ReadDate(WriteDate({5, 1, 1})), (Date{5, 1, 1}));
  EXPECT_EQ(WriteDate({12345, 1, 1}), "1/1/12345");
  EXPECT_EQ(ReadDate(WriteDate({12345, 1, 1})), kZeroDate);
}

TEST(IsDecimalInt64Test, SignDigitsAndRange) {
  for (const char* s : {"45", "+45", "-3", "007", "0", "9223372036854775807",
                        "-9223372036854775808", "+0009223372036854775807"}) {
    EXPECT_TRUE(IsDecimalInt64(s)) << s;
  }
  for (const char* s : {"9223372036854775808", "-9223372036854775809", "45.5", "4 5", " 45", "",
                        "+", "-", "--1", "+-1", "forty", "0x10", "1e3", "99999999999999999999"}) {
    EXPECT_FALSE(IsDecimalInt64(s)) << s;
  }
}

TEST(FieldLayoutTest, DistinctNamesInFirstAppearanceOrder) {
  const Texts header = {"visit_date", "record_id", "x", "record_id", "Name", "name", " x"};
  const FieldLayout layout(header);
  EXPECT_EQ(layout.Names(), (Texts{"visit_date", "record_id", "x", "Name", "name", " x"}));
  ASSERT_EQ(layout.ColumnCount(), 7u);
  const size_t want[] = {0, 1, 2, 1, 3, 4, 5};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(layout.PositionOfColumn(i), want[i]) << i;
  EXPECT_EQ(layout.Find("record_id"), 1u);
  EXPECT_EQ(layout.Find("name"), 4u);
  EXPECT_EQ(layout.Find("patient_age"), FieldLayout::kNpos);
  EXPECT_EQ(layout.Find("X"), FieldLayout::kNpos);
  const std::vector<size_t> by_name(layout.PositionsByName().begin(),
                                    layout.PositionsByName().end());
  EXPECT_EQ(by_name, (std::vector<size_t>{5, 3, 4, 1, 0, 2}));
  const std::vector<std::vector<size_t>> want_columns = {{0}, {1, 3}, {2}, {4}, {5}, {6}};
  for (size_t p = 0; p < want_columns.size(); ++p) {
    const std::span<const size_t> columns = layout.ColumnsOfPosition(p);
    EXPECT_EQ(std::vector<size_t>(columns.begin(), columns.end()), want_columns[p]) << p;
  }
}

TEST(AssembleFieldsTest, GroupsTrimsAndJoins) {
  struct Case {
    Texts header;
    Texts record;
    const char* separator;
    Texts want_names;
    Texts want_values;
  };
  const Case cases[] = {
      {{"a", "b", "a"}, {"x", " ", "z"}, ";", {"a", "b"}, {"x;z", ""}},
      {{"a", "a"}, {"", "y"}, ";", {"a"}, {"y"}},
      {{"a", "a"}, {"", ""}, ";", {"a"}, {""}},
      {{"a", "a"}, {"x", "y"}, "", {"a"}, {"xy"}},
      {{"a", "a", "a"}, {"x;", " ", "y"}, ";", {"a"}, {"x;;y"}},
      {{"a", "b", "a", "a"}, {"1", "2", "3", "4"}, " | ", {"a", "b"}, {"1 | 3 | 4", "2"}},
      {{"a"}, {" \t\r\n\v\f "}, ";", {"a"}, {""}},
      {{"a"}, {"\xC2\xA0 x y\xE2\x80\x83\xC2\x85"}, ";", {"a"}, {"x y"}},
      {{"a"}, {"\xEF\xBB\xBFx"}, ";", {"a"}, {"\xEF\xBB\xBFx"}},
      {{"A", "a"}, {"1", "2"}, ";", {"A", "a"}, {"1", "2"}},
      {{}, {}, ";", {}, {}},
  };
  for (const Case& c : cases) {
    const AssembledFields got = assembleFields(c.header, c.record, c.separator);
    EXPECT_EQ(got.names, c.want_names);
    EXPECT_EQ(got.values, c.want_values);

    // The same into a buffer that already holds bytes of other records.
    const FieldLayout layout(c.header);
    textformat::CsvRecord record;
    for (const std::string& text : c.record) record.Add(text);
    std::string bytes = "before";
    std::vector<FieldRange> ranges(layout.Names().size());
    assembleFields(layout, record, c.separator, &bytes, ranges);
    Texts values;
    for (const FieldRange& r : ranges) values.push_back(bytes.substr(r.begin, r.size));
    EXPECT_EQ(values, c.want_values);
    EXPECT_TRUE(bytes.starts_with("before")) << bytes;
  }
}

TEST(AssembleFieldsTest, FindsFieldsByName) {
  const AssembledFields got =
      assembleFields(Texts{"record_id", "sex"}, Texts{" M1 ", "F"}, std::string_view(";"));
  ASSERT_NE(got.Find("record_id"), nullptr);
  EXPECT_EQ(*got.Find("record_id"), "M1");
  EXPECT_EQ(got.Find("visit_date"), nullptr);
}

TEST(AssembleFieldsTest, ReusedBufferHoldsOnlyTheLatestRecord) {
  const FieldLayout layout(Texts{"a", "b", "a"});
  std::vector<std::string> fields;
  assembleFields(layout, Texts{"long text one", "b1", "long text two"}, ",", &fields);
  EXPECT_EQ(fields, (Texts{"long text one,long text two", "b1"}));
  assembleFields(layout, Texts{"", "", "z"}, ",", &fields);
  EXPECT_EQ(fields, (Texts{"z", ""}));
}

constexpr Date kToday{2024, 6, 15};

TEST(CheckRowTest, OutcomesInOrder) {
  struct Case {
    const char* record_number;
    const char* visit_date;
    const char* patient_age;
    bool check_age;
    rowOutcome want;
  };
  const Case cases[] = {
      {"", "", "forty", true, rowOutcome::missingRecordId},
      {"", "13/1/2019", "", true, rowOutcome::missingRecordId},
      {"M1", "", "forty", true, rowOutcome::missingVisitDate},
      {"M1", "13/1/2019", "forty", true, rowOutcome::visitDateMalformed},
      {"M1", "2019-01-01", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "1/1/19", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "0/1/2019", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "6/15/2024 ", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "6/16/2024", "forty", true, rowOutcome::visitDateInFuture},
      {"M1", "1/1/2025", "45", false, rowOutcome::visitDateInFuture},
      {"M1", "6/15/2024", "45", true, rowOutcome::rowValid},
      {"M1", "06/15/2024", "45", true, rowOutcome::rowValid},
      {"M1", "6/14/2024", "45", true, rowOutcome::rowValid},
      {"M1", "2/30/2019", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "4/31/2019", "45", false, rowOutcome::visitDateMalformed},
      {"M1", "2/29/2019", "45", true, rowOutcome::visitDateMalformed},
      {"M1", "2/29/2020", "45", true, rowOutcome::rowValid},
      {"M1", "3/1/2019", "2/30/1980", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "2/29/1981", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "2/30/1980", false, rowOutcome::rowValid},
      {"M1", "3/1/2019", "", false, rowOutcome::rowValid},
      {"M1", "3/1/2019", "forty", false, rowOutcome::rowValid},
      {"M1", "3/1/2019", "", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "45.5", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "4 5", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "forty", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "1980-01-01", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "13/40/1980", true, rowOutcome::dobMalformed},
      {"M1", "3/1/2019", "9223372036854775808", true, rowOutcome::dobMalformed},
  };
  for (const Case& c : cases) {
    const RowCheck got =
        checkRow(c.record_number, c.visit_date, c.patient_age, c.check_age, kToday);
    EXPECT_EQ(got.outcome, c.want) << c.record_number << " | " << c.visit_date << " | "
                                   << c.patient_age << " | " << c.check_age;
  }
}

TEST(CheckRowTest, PatientAgeTextOnValidRows) {
  struct Case {
    const char* visit_date;
    const char* patient_age;
    bool check_age;
    const char* want;
  };
  const Case cases[] = {
      {"3/1/2019", "45", true, "45"},
      {"3/1/2019", "+45", true, "+45"},
      {"3/1/2019", "-3", true, "-3"},
      {"3/1/2019", "007", true, "007"},
      {"3/1/2019", "-9223372036854775808", true, "-9223372036854775808"},
      {"3/1/2019", "6/30/1980", true, "39"},
      {"3/1/2019", "06/30/1980", true, "39"},
      {"3/1/2019", "2/29/1980", true, "39"},
      {"3/1/2019", "6/30/1980", false, "6/30/1980"},
      {"3/1/2019", "", false, ""},
  };
  for (const Case& c : cases) {
    const RowCheck got = checkRow("M1", c.visit_date, c.patient_age, c.check_age, kToday);
    EXPECT_EQ(got.outcome, rowOutcome::rowValid) << c.patient_age;
    EXPECT_EQ(got.patientAge, c.want) << c.visit_date << " | " << c.patient_age;
  }
}

TEST(CheckRowTest, BlankRecordNumberIsMissingOnceAssembled) {
  const AssembledFields row = assembleFields(
      Texts{"record_id", "visit_date"}, Texts{" \t\xC2\xA0", "3/1/2019"}, std::string_view(";"));
  EXPECT_EQ(checkRow(*row.Find("record_id"), *row.Find("visit_date"), "", false, kToday).outcome,
            rowOutcome::missingRecordId);
}

TEST(CheckRowTest, TodayIsReadFromTheGivenClockAtEachCheck) {
  testutil::FakeClockEnv clock;
  clock.now = {2024, 6, 15, 23, 59, 59};
  EXPECT_EQ(checkRow("M1", "6/15/2024", "", false, clock).outcome, rowOutcome::rowValid);
  EXPECT_EQ(checkRow("M1", "6/16/2024", "", false, clock).outcome, rowOutcome::visitDateInFuture);
  clock.now = {2024, 6, 16, 0, 0, 0};
  EXPECT_EQ(checkRow("M1", "6/16/2024", "", false, clock).outcome, rowOutcome::rowValid);
}

TEST(AgeOnJune30thTest, WorkedCases) {
  struct Case {
    const char* dob;
    const char* visit;
    const char* want;
  };
  const Case cases[] = {
      {"5/15/1980", "3/1/2019", "39"},    {"8/15/1980", "3/1/2019", "38"},
      {"6/30/1980", "3/1/2019", "39"},    {"7/1/1980", "11/2/2019", "38"},
      {"02/29/2000", "03/01/2019", "19"}, {"6/30/2019", "1/5/2019", "0"},
      {"12/25/2019", "1/5/2019", "0"},    {"3/1/2021", "1/5/2019", "1"},
      {"2/30/1980", "3/1/2019", "2018"},  {"5/15/1980", "2/30/2019", "1979"},
      {"7/1/2020", "1/5/2019", "1"},      {"6/30/2020", "1/5/2019", "1"},
      {"7/1/1980", "1/1/0999", "1979"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ageOnJune30th(c.dob, c.visit), c.want) << c.dob << " | " << c.visit;
  }
}

}  // namespace
}  // namespace defaultexport::csv
