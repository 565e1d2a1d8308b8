/*
 * Folds the columns of a CSV record into one text per distinct header name, and judges a row by
 * its record number, dates and age. A FieldLayout is built from the header first; assembleFields
 * then applies it to a record, filling either a vector of strings or the end of a shared buffer.
 * Date texts pass through SplitDate, which checks only their shape; DatePattern adds fixed ranges
 * and ReadDate the calendar, with kZeroDate as its failure value. checkRow combines these and
 * returns the outcome with the age text to use.
 */
#include "defaultexport/csv/row_rules.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "base/ascii.h"
#include "base/civil_date.h"
#include "textformat/unicode.h"

namespace defaultexport::csv {

namespace {

using base::IsAsciiDigit;

// The numbers of a month/day/year text, and the first digit of its year.
struct DateFields {
  int month = 0;
  int day = 0;
  int year = 0;
  char year_lead = 0;
};

// Reads one or two digits followed by a slash from the front of *s.
bool ReadShortNumber(std::string_view* s, int* value) {
  size_t n = 0;
  int v = 0;
  while (n < s->size() && IsAsciiDigit((*s)[n])) {
    // Stopping at a third digit also keeps the value at 99 or less.
    if (n == 2) return false;
    v = v * 10 + ((*s)[n] - '0');
    ++n;
  }
  if (n == 0 || n == s->size() || (*s)[n] != '/') return false;
  *value = v;
  // The slash goes too, so "12/5/2020" leaves "5/2020" for the next call. On failure *s and *value
  // are left as they were.
  s->remove_prefix(n + 1);
  return true;
}

// Splits s when it is one or two digits, a slash, one or two digits, a slash
// and exactly four digits, with nothing after them.
bool SplitDate(std::string_view s, DateFields* f) {
  if (!ReadShortNumber(&s, &f->month) || !ReadShortNumber(&s, &f->day)) return false;
  if (s.size() != 4) return false;
  int y = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
    y = y * 10 + (c - '0');
  }
  f->year = y;
  f->year_lead = s[0];
  return true;
}

// TrimSpace, without decoding when both ends are ASCII other than white space.
std::string_view Trim(std::string_view s) {
  const auto is_plain_ascii = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Plain char may be signed, which would make bytes from 0x80 up negative; the cast lets them
    // compare as large values and take the decoding path.
    return b > ' ' && b < 0x80;
  };
  if (!s.empty() && is_plain_ascii(s.front()) && is_plain_ascii(s.back())) return s;
  return textformat::TrimSpace(s);
}

}  // namespace

// Day and month are tested independently, so 4/31/2019 matches. The year's range rests on its
// first digit alone: 0999 and 3000 both fail.
bool DatePattern::Matches(std::string_view s) const {
  DateFields f;
  return SplitDate(s, &f) && f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= 31 &&
         (f.year_lead == '1' || f.year_lead == '2');
}

Date ReadDate(std::string_view s) {
  DateFields f;
  // The month is checked before DaysInMonth is called, so that function only gets 1 to 12. The
  // text 1/1/0001 gives the same value as a failure.
  if (!SplitDate(s, &f) || f.month < 1 || f.month > 12 || f.day < 1 ||
      f.day > base::DaysInMonth(f.year, f.month)) {
    return kZeroDate;
  }
  return Date{f.year, f.month, f.day};
}

std::string WriteDate(const Date& d) {
  std::string out = std::to_string(d.month);
  out += '/';
  out += std::to_string(d.day);
  out += '/';
  if (d.year < 0) out += '-';
  // Negating in unsigned arithmetic also works for the lowest int64_t, which has no positive
  // counterpart. The sign is already written, so year -5 becomes "-0005".
  const uint64_t year =
      d.year < 0 ? 0 - static_cast<uint64_t>(d.year) : static_cast<uint64_t>(d.year);
  const std::string digits = std::to_string(year);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  return out;
}

bool IsDecimalInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the limit before computing it, so v can't wrap. For a positive
    // number with v at 922337203685477580, a next digit 7 passes and 8 is refused; after a minus
    // sign 8 passes too.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

FieldLayout::FieldLayout(std::span<const std::string> headerNames) {
  std::unordered_map<std::string_view, size_t> seen;
  position_of_column_.reserve(headerNames.size());
  for (const std::string& name : headerNames) {
    // The next free position is stored only if the name is new; a repeated name gets its first
    // position back. The keys view headerNames rather than names_, whose strings may move as it
    // grows.
    auto [it, inserted] = seen.try_emplace(name, names_.size());
    if (inserted) names_.push_back(name);
    position_of_column_.push_back(it->second);
  }
  // A counting sort groups the columns by position. For the header a, b, a, c the positions are 0,
  // 1, 0, 2, the counts make first_column_ 0, 2, 1, 1, and the running sum turns that into 0, 2,
  // 3, 4. columns_by_position_ then becomes 0, 2, 1, 3.
  first_column_.assign(names_.size() + 1, 0);
  for (const size_t position : position_of_column_) ++first_column_[position + 1];
  for (size_t p = 0; p < names_.size(); ++p) first_column_[p + 1] += first_column_[p];
  columns_by_position_.resize(position_of_column_.size());
  // A copy serves as write cursors, since first_column_ must keep the group starts. Visiting
  // columns in ascending order keeps each group ascending, which assembleFields relies on.
  std::vector<size_t> next(first_column_.begin(), first_column_.end() - 1);
  for (size_t column = 0; column < position_of_column_.size(); ++column) {
    columns_by_position_[next[position_of_column_[column]]++] = column;
  }
  // Positions are sorted instead of names_, whose order defines the positions. Find's binary
  // search needs the same byte order.
  by_name_.resize(names_.size());
  std::iota(by_name_.begin(), by_name_.end(), size_t{0});
  std::sort(by_name_.begin(), by_name_.end(),
            [this](size_t a, size_t b) { return names_[a] < names_[b]; });
}

size_t FieldLayout::Find(std::string_view name) const {
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [this](size_t p, std::string_view n) { return names_[p] < n; });
  // The search stops at the first name not less than the one sought, so equality still has to be
  // checked.
  return it != by_name_.end() && names_[*it] == name ? *it : kNpos;
}

void assembleFields(const FieldLayout& layout, std::span<const std::string> record,
                    std::string_view separator, std::vector<std::string>* fields) {
  fields->resize(layout.Names().size());
  for (std::string& f : *fields) f.clear();
  // Columns beyond the header are ignored, and those a short record lacks add nothing to their
  // fields.
  const size_t columns = std::min(record.size(), layout.ColumnCount());
  for (size_t i = 0; i < columns; ++i) {
    const std::string_view text = Trim(record[i]);
    if (text.empty()) continue;
    std::string& field = (*fields)[layout.PositionOfColumn(i)];
    // The separator depends on text already present, so "x", "", "y" under one name join as "x;y"
    // with no doubled separator.
    if (!field.empty()) field.append(separator);
    field.append(text);
  }
}

// Works position by position rather than column by column, because a field in the shared buffer
// can only grow while it is the last one there.
void assembleFields(const FieldLayout& layout, const textformat::CsvRecord& record,
                    std::string_view separator, std::string* bytes, std::span<FieldRange> fields) {
  for (size_t p = 0; p < fields.size(); ++p) {
    const size_t begin = bytes->size();
    for (const size_t column : layout.ColumnsOfPosition(p)) {
      // The columns of a position ascend, so the remaining ones are missing as well.
      if (column >= record.Size()) break;
      const std::string_view text = Trim(record[column]);
      if (text.empty()) continue;
      if (bytes->size() > begin) bytes->append(separator);
      bytes->append(text);
    }
    fields[p] = {begin, bytes->size() - begin};
  }
}

const std::string* AssembledFields::Find(std::string_view name) const {
  for (size_t p = 0; p < names.size(); ++p) {
    if (names[p] == name) return &values[p];
  }
  return nullptr;
}

AssembledFields assembleFields(std::span<const std::string> headerNames,
                               std::span<const std::string> record, std::string_view separator) {
  FieldLayout layout(headerNames);
  AssembledFields out;
  assembleFields(layout, record, separator, &out.values);
  out.names = layout.Names();
  return out;
}

Date Today(platform::Env& env) {
  const platform::CivilTime now = env.NowLocal();
  // A year that WriteDate doesn't render as exactly four digits comes back as kZeroDate.
  return ReadDate(WriteDate(Date{now.year, now.month, now.day}));
}

RowCheck checkRow(std::string_view recordNumber, std::string_view visitDate,
                  std::string_view patientAge, bool checkAge, const Date& today) {
  if (recordNumber.empty()) return {rowOutcome::missingRecordId, std::string(patientAge)};
  if (visitDate.empty()) return {rowOutcome::missingVisitDate, std::string(patientAge)};
  const Date visit = ReadDate(visitDate);
  // Both tests are needed: the pattern refuses 1/1/3000, which ReadDate accepts, and ReadDate
  // refuses 2/30/2019, which the pattern accepts.
  if (!datePattern.Matches(visitDate) || visit == kZeroDate) {
    return {rowOutcome::visitDateMalformed, std::string(patientAge)};
  }
  // A visit dated today passes.
  if (visit > today) {
    return {rowOutcome::visitDateInFuture, std::string(patientAge)};
  }
  if (checkAge) {
    // Once the text looks like a date it is never tried as a number, so 2/30/1980 ends as
    // dobMalformed.
    if (datePattern.Matches(patientAge)) {
      if (ReadDate(patientAge) == kZeroDate) {
        return {rowOutcome::dobMalformed, std::string(patientAge)};
      }
      return {rowOutcome::rowValid, ageOnJune30th(patientAge, visitDate)};
    }
    if (!IsDecimalInt64(patientAge)) return {rowOutcome::dobMalformed, std::string(patientAge)};
  }
  return {rowOutcome::rowValid, std::string(patientAge)};
}

RowCheck checkRow(std::string_view recordNumber, std::string_view visitDate,
                  std::string_view patientAge, bool checkAge, platform::Env& clock) {
  return checkRow(recordNumber, visitDate, patientAge, checkAge, Today(clock));
}

// Orders the two dates, subtracts them field by field and borrows downwards. Birth 8/15/2000 with
// a 2020 visit gives 20 years and -2 months, hence 19; birth 6/30/2000 gives 20.
std::string ageOnJune30th(std::string_view dobString, std::string_view visitDateString) {
  const Date visit = ReadDate(visitDateString);
  char text[32] = "6/30/";
  const char* const end = std::to_chars(text + 5, text + sizeof text, visit.year).ptr;
  // The year is written without padding, so one below 1000 has too few digits for ReadDate and
  // gives kZeroDate.
  const Date mid_year = ReadDate(std::string_view(text, static_cast<size_t>(end - text)));
  const Date birth = ReadDate(dobString);
  const Date& earlier = std::min(birth, mid_year);
  const Date& later = std::max(birth, mid_year);
  int64_t years = later.year - earlier.year;
  int months = later.month - earlier.month;
  const int days = later.day - earlier.day;
  // A day shortfall matters only when the months are equal: 6/30/2020 to 6/15/2021 has 0 months
  // and -15 days, which makes months -1 and years 0.
  if (days < 0) --months;
  if (months < 0) --years;
  return std::to_string(years);
}

}  // namespace defaultexport::csv
