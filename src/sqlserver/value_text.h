// The text the harvester writes for SQL Server values that do not arrive as
// text. Each function takes a value as the client library holds it and
// replaces *out with its text, reusing out's storage, so that one buffer per
// column serves every row.
//
// Dates and times are RFC 3339 in UTC with the suffix Z (a date alone at
// midnight, a time of day on 0001-01-01); a datetimeoffset keeps its own
// offset. A fraction of a second is written only when it is not zero, without
// trailing zeros. Floating-point values use the shortest digits that read
// back as the same value, in plain notation for decimal exponents from -4 to
// 5 and as 1.234567e+06 otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlserver/client.h"

namespace sqlserver {

// Decimal digits, "-" before negative values.
void FormatInteger(int64_t value, std::string* out);

// "true" or "false".
void FormatBit(bool value, std::string* out);

// float, and real in a column that allows NULL (widened first: 0.1 stored as
// real gives 0.10000000149011612).
void FormatDouble(double value, std::string* out);

// real in a column declared NOT NULL: the shortest single-precision digits.
void FormatReal(float value, std::string* out);

// decimal and numeric: the magnitude as big-endian bytes, divided by
// 10^scale, with exactly scale digits after the point (none and no point for
// scale 0) and a 0 before the point below one. A zero magnitude is never
// written with a sign. scale may be 0 to 38.
void FormatNumeric(bool negative, std::span<const uint8_t> magnitude, int scale, std::string* out);

// How many big-endian magnitude bytes FreeTDS keeps for a decimal of this
// precision (1 to 38): the fewest that hold 10^precision - 1.
int NumericMagnitudeBytes(int precision);

// money and smallmoney: the value in ten-thousandths, written with four
// digits after the point (123400 gives 12.3400).
void FormatMoney(int64_t ten_thousandths, std::string* out);

// datetime: days since 1900-01-01 (negative before it) and the time of day in
// 1/300 s, rounded to the nearest millisecond.
void FormatDateTime(int32_t days_since_1900, int32_t ticks_300, std::string* out);

// smalldatetime: days since 1900-01-01 and minutes since midnight.
void FormatSmallDateTime(uint16_t days_since_1900, uint16_t minutes, std::string* out);

// date, time, datetime2 and datetimeoffset, as one record.
struct DateTimeParts {
  int32_t days_since_1900 = 0;  // 0001-01-01 is -693595
  uint64_t time_100ns = 0;      // since midnight
  int16_t offset_minutes = 0;   // datetimeoffset only
  bool has_date = false;
  bool has_time = false;
  // A datetimeoffset: date and time are in UTC and are written moved to the
  // stored offset, followed by the offset (+hh:mm, -hh:mm, or Z for zero).
  bool has_offset = false;
};
void FormatDateTimeParts(const DateTimeParts& parts, std::string* out);

// The way back, for a value that returns to the server as a parameter
// (client.h's ParameterType) and for comparing two values of one column.

// An integer as FormatInteger writes it ("-" before negative values, then
// decimal digits), within the 64-bit range.
bool ParseInteger(std::string_view text, int64_t* value);

// A date and time as the functions above write it: YYYY-MM-DDTHH:MM:SS, a
// point and one to seven fraction digits when there is a fraction, then Z
// or an offset +hh:mm or -hh:mm. *parts gets the date and time in UTC
// (has_date and has_time set), and the offset (has_offset) when one other
// than Z is written.
bool ParseDateTimeText(std::string_view text, DateTimeParts* parts);

// Compares two values of a column whose values go back as type, each as the
// harvester writes it: integers by value, dates and times as instants (a
// datetimeoffset by its UTC instant), text by its bytes, which is the order
// of Unicode code points, not that of the server's collation. Negative,
// zero or positive as a is below, equal to or above b; an error
// (ErrorKind::kMalformed) when a value does not have its type's form.
base::Result<int> CompareValueText(ParameterType type, std::string_view a, std::string_view b);

}  // namespace sqlserver
