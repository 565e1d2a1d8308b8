// The rules applied to every data record of an input CSV file, by the send and
// the copy pipelines alike: assembling a record into one text per distinct
// header name, the date pattern and the reading of month/day/year dates, the
// checks on a row, and the patient's age on 30 June of the visit year.
//
// The rules log and print nothing; a row's fate is its rowOutcome, which each
// pipeline turns into its own log row and console line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "textformat/csv_reader.h"

namespace defaultexport::csv {

// A calendar date without time zone or time of day. Compared field by field,
// so a later date compares greater.
struct Date {
  int64_t year = 1;
  int month = 1;
  int day = 1;

  friend auto operator<=>(const Date&, const Date&) = default;  // NOLINT(modernize-use-nullptr)
};

// 1 January of year 1: what every unreadable date text reads as.
inline constexpr Date kZeroDate{};

// The whole-text date pattern
//   ^((0?[1-9]|1[0-2])/(0?[1-9]|[12]\d|3[01])/[12]\d{3})$
// with \d an ASCII digit: month 1..12 and day 1..31, each with at most one
// leading zero, and a year from 1000 to 2999. Nothing may follow the year,
// not even a line feed. A text may match and still name no calendar date
// (2/30/2019).
struct DatePattern {
  [[nodiscard]] bool Matches(std::string_view s) const;
};
inline constexpr DatePattern datePattern{};

// Reads month/day/year: month and day of one or two digits, a year of exactly
// four, nothing after it. A text that does not fit, or that names no calendar
// date (2/30/2019, 4/31/2019, 2/29/2019, 0/1/2019), reads as kZeroDate.
[[nodiscard]] Date ReadDate(std::string_view s);

// M/D/YYYY: month and day without leading zeros, the year zero-padded to four
// digits.
[[nodiscard]] std::string WriteDate(const Date& d);

// True for an optional single '+' or '-' followed by one or more ASCII digits
// whose value fits a signed 64-bit integer. Leading zeros are allowed.
[[nodiscard]] bool IsDecimalInt64(std::string_view s);

// How the columns of one header row fold into distinct fields: each distinct
// name gets a position, in the order in which names first appear. Names are
// compared byte for byte. Built once per file and shared by all its records.
class FieldLayout {
 public:
  static constexpr size_t kNpos = static_cast<size_t>(-1);

  explicit FieldLayout(std::span<const std::string> headerNames);

  // The distinct names; the field at position p carries Names()[p].
  [[nodiscard]] const std::vector<std::string>& Names() const { return names_; }
  // The number of columns of the header the layout was built from.
  [[nodiscard]] size_t ColumnCount() const { return position_of_column_.size(); }
  // The position that the name of the given column holds.
  [[nodiscard]] size_t PositionOfColumn(size_t column) const { return position_of_column_[column]; }
  // The position of name, or kNpos when the header lacks it.
  [[nodiscard]] size_t Find(std::string_view name) const;
  // Every position, ordered by the ascending bytes of its name.
  [[nodiscard]] std::span<const size_t> PositionsByName() const { return by_name_; }
  // The columns that carry the name at position, in column order.
  [[nodiscard]] std::span<const size_t> ColumnsOfPosition(size_t position) const {
    return std::span<const size_t>(columns_by_position_)
        .subspan(first_column_[position], first_column_[position + 1] - first_column_[position]);
  }

 private:
  std::vector<std::string> names_;
  std::vector<size_t> position_of_column_;
  std::vector<size_t> by_name_;
  // The columns grouped by position; those of position p begin at
  // first_column_[p], and first_column_ ends with the number of columns.
  std::vector<size_t> columns_by_position_;
  std::vector<size_t> first_column_;
};

// Assembles one record (exactly layout.ColumnCount() texts) into *fields, one
// text per position of the layout. Every text is trimmed of Unicode white
// space at both ends (U+FEFF is not white space); the field of a name is the
// non-empty trimmed texts of its columns joined by separator in column order,
// so a name with one column keeps that column's text even when it is empty.
// Nothing is escaped. *fields is resized and overwritten; reusing it across
// records keeps its buffers.
void assembleFields(const FieldLayout& layout, std::span<const std::string> record,
                    std::string_view separator, std::vector<std::string>* fields);

// Where one assembled field lies in the buffer of its batch.
struct FieldRange {
  size_t begin = 0;
  size_t size = 0;
};

// The same assembly of one record (layout.ColumnCount() fields; a column
// the record lacks counts as empty) into the end of *bytes: each position's field is
// appended in position order and (*fields)[p] set to where it lies. fields
// holds one range per position.
void assembleFields(const FieldLayout& layout, const textformat::CsvRecord& record,
                    std::string_view separator, std::string* bytes, std::span<FieldRange> fields);

// The assembled fields of one record together with their names.
struct AssembledFields {
  std::vector<std::string> names;   // distinct names, in order of first appearance
  std::vector<std::string> values;  // values[p] is the field named names[p]

  // The field named name, or nullptr.
  [[nodiscard]] const std::string* Find(std::string_view name) const;
};

// The same assembly for a single record; a file's records are better served
// by one FieldLayout and the form above.
[[nodiscard]] AssembledFields assembleFields(std::span<const std::string> headerNames,
                                             std::span<const std::string> record,
                                             std::string_view separator);

enum class rowOutcome : uint8_t {
  rowValid,            // all checks passed
  missingRecordId,     // the record number is empty
  missingVisitDate,    // the visit date is empty
  visitDateMalformed,  // the visit date does not match datePattern
  visitDateInFuture,   // the visit date lies after today
  dobMalformed,        // the patient age is neither a date of birth nor a decimal integer
};

struct RowCheck {
  rowOutcome outcome = rowOutcome::rowValid;
  // The patient-age text to use from now on: the given text, or the computed
  // age when a date of birth was given (and checkAge was true).
  std::string patientAge;
};

// Today's local date, written with WriteDate and read back with ReadDate.
[[nodiscard]] Date Today(platform::Env& env);

// Checks one assembled row, in this order, the first failure deciding:
// recordNumber empty; visitDate empty; visitDate not matching datePattern or
// naming no calendar date (2/30/2019); visitDate after today. Then, only when
// checkAge is true, patientAge must match datePattern and name a calendar
// date, in which case it is a date of birth and is replaced by ageOnJune30th(patientAge,
// visitDate), or be a decimal integer, kept exactly as written; anything else is dobMalformed.
[[nodiscard]] RowCheck checkRow(std::string_view recordNumber, std::string_view visitDate,
                                std::string_view patientAge, bool checkAge, const Date& today);
// The same with today read from clock's local time at the moment of the
// check.
[[nodiscard]] RowCheck checkRow(std::string_view recordNumber, std::string_view visitDate,
                                std::string_view patientAge, bool checkAge, platform::Env& clock);

// The age in whole years, as decimal text, between the date of birth and
// 30 June of the visit date's year: the mid-year date is read from the text
// "6/30/<year>", so a visit date that reads as kZeroDate (year 1) yields a
// mid-year date of kZeroDate too. Unreadable dates count as kZeroDate. The
// result is never negative: a birth after the mid-year date counts the whole
// years the other way.
[[nodiscard]] std::string ageOnJune30th(std::string_view dobString,
                                        std::string_view visitDateString);

}  // namespace defaultexport::csv
