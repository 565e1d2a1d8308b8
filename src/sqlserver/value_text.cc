/*
 * Turns SQL Server values into text, and reads and compares integer and date texts. The public
 * Format functions replace what *out held, so a caller can reuse one string from value to value;
 * the helpers AppendScaled and AppendDateTime add to it and rely on their callers to clear it
 * first. Dates travel as days since 1900-01-01 with a time of day, and are shifted to 1970 for the
 * two calendar conversions. CompareValueText goes through the parsers so that integers and dates
 * are ordered by value and not by spelling.
 */
#include "sqlserver/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/civil_date.h"

namespace sqlserver {
namespace {

// 70 years of 365 days plus the 17 leap days from 1904 to 1968.
constexpr int64_t kDaysFrom1900To1970 = 25567;
constexpr int32_t kDay1 = -693595;             // 0001-01-01, in days since 1900-01-01
constexpr int64_t kTicksPerSecond = 10000000;  // 100 ns
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;

// Writes the digits of magnitude (no sign) with a point before the last
// scale of them, padding with zeros so that one digit stands before it.
void AppendScaled(std::string_view digits, int scale, std::string* out) {
  const size_t s = static_cast<size_t>(scale);
  // Too few digits for a whole part: "5" at scale 4 becomes "0.0005". Zero may arrive as no digits
  // at all, which gives "0.00" at scale 2 and "0" at scale 0.
  if (digits.size() <= s) {
    out->push_back('0');
    if (s > 0) {
      out->push_back('.');
      out->append(s - digits.size(), '0');
      out->append(digits);
    }
    return;
  }
  out->append(digits.substr(0, digits.size() - s));
  if (s > 0) {
    out->push_back('.');
    out->append(digits.substr(digits.size() - s));
  }
}

// The view points into buf, so it is valid no longer than the caller's array. The largest uint64_t
// has 20 digits and fits.
std::string_view UnsignedDigits(uint64_t v, char (&buf)[24]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// Lays out the shortest scientific digits of a finite value by the notation
// rule: plain for decimal exponents -4 to 5, otherwise d.ddde+XX.
template <typename T>
void FormatFloating(T value, std::string* out) {
  char buf[64];
  // The overload for T matters: the float nearest 0.1 gives the single digit 1 here, but widened
  // to double first it would give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out->clear();
  if (!std::isfinite(value)) {
    out->append(s);  // SQL Server stores no infinities or NaNs
    return;
  }
  // Negative zero keeps its sign and comes out as "-0".
  if (s.front() == '-') {
    out->push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  std::string_view exp_text = s.substr(e + 1);
  const bool exp_negative = exp_text.front() == '-';
  int exponent = 0;
  // The exponent always carries a sign, which is skipped because from_chars does not accept a "+".
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  char digits[32];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view d(digits, n);

  if (exponent >= -4 && exponent <= 5) {
    if (exponent < 0) {
      out->append("0.");
      // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point.
      out->append(static_cast<size_t>(-exponent - 1), '0');
      out->append(d);
      return;
    }
    // The number of digits before the point. 150000 has the digits "15" and exponent 5, so 4 zeros
    // are added to reach 6; 1234.5 has exponent 3 and is split after 4 digits.
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (d.size() <= whole) {
      out->append(d);
      out->append(whole - d.size(), '0');
    } else {
      out->append(d.substr(0, whole));
      out->push_back('.');
      out->append(d.substr(whole));
    }
    return;
  }
  // 1500000 becomes "1.5e+06", and 1000000 becomes "1e+06" without a point.
  out->push_back(d.front());
  if (d.size() > 1) {
    out->push_back('.');
    out->append(d.substr(1));
  }
  out->push_back('e');
  out->push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out->push_back('0');
  out->append(std::to_string(magnitude));
}

// Howard Hinnant's days-to-civil algorithm; z counts days since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last in its year,
  // so month lengths do not depend on it.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 first makes the division round down
  // for negative z, which keeps doe from 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five of them in a row from March have 153 days. Day 0 of 1970
  // has doy 306, hence mp 10, which is January, and the year goes up by one below.
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Writes date and time of day, then the fraction (fraction_digits digits
// given as a number, written without trailing zeros, left out when zero).
void AppendDateTime(int64_t days_since_1900, int64_t second_of_day, uint64_t fraction,
                    int fraction_digits, std::string* out) {
  int64_t year;
  unsigned month, day;
  CivilFromDays(days_since_1900 - kDaysFrom1900To1970, &year, &month, &day);
  // Written digit by digit: this runs for every date value of every row.
  if (year < 0) {
    out->push_back('-');
    year = -year;
  }
  // Pads to four digits: 45 becomes "0045".
  if (year < 1000) out->append(year < 10 ? "000" : year < 100 ? "00" : "0");
  char buf[24];
  out->append(UnsignedDigits(static_cast<uint64_t>(year), buf));
  // Holds for values from 0 to 99, as it writes exactly two digits.
  auto two = [out](char before, int64_t v) {
    out->push_back(before);
    out->push_back(static_cast<char>('0' + v / 10));
    out->push_back(static_cast<char>('0' + v % 10));
  };
  two('-', month);
  two('-', day);
  two('T', second_of_day / 3600);
  two(':', second_of_day / 60 % 60);
  two(':', second_of_day % 60);
  // This return is also what lets the trimming below end: a fraction other than zero has a digit
  // other than '0' to stop at. FormatSmallDateTime passes no fraction digits at all and must leave
  // here.
  if (fraction == 0) return;
  char frac[16];
  // Filled from the right so that leading zeros survive: 3 in three digits is "003", and 5000000
  // in seven is trimmed to "5".
  for (int i = fraction_digits - 1; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  int used = fraction_digits;
  while (frac[used - 1] == '0') --used;
  out->push_back('.');
  out->append(frac, static_cast<size_t>(used));
}

}  // namespace

void FormatInteger(int64_t value, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->assign(buf, static_cast<size_t>(r.ptr - buf));
}

void FormatBit(bool value, std::string* out) { out->assign(value ? "true" : "false"); }

void FormatDouble(double value, std::string* out) { FormatFloating(value, out); }

void FormatReal(float value, std::string* out) { FormatFloating(value, out); }

// The fewest bytes that hold a number of that many decimal digits: 999999999 fits in 4, while ten
// digits need 5. A precision outside 1 to 38 is clamped to the nearest end.
int NumericMagnitudeBytes(int precision) {
  static constexpr int kBytes[] = {0,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  5,
                                   6,  6,  7,  7,  8,  8,  8,  9,  9,  10, 10, 10, 11,
                                   11, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16, 16};
  if (precision < 1) return 1;
  if (precision > 38) return 16;
  return kBytes[precision];
}

void FormatNumeric(bool negative, std::span<const uint8_t> magnitude, int scale, std::string* out) {
  // Repeated division of the big-endian magnitude by 10^9 yields its digits
  // nine at a time, lowest first.
  uint8_t work[64];
  const size_t n = magnitude.size() < sizeof work ? magnitude.size() : sizeof work;
  for (size_t i = 0; i < n; ++i) work[i] = magnitude[i];
  char digits[160];
  size_t pos = sizeof digits;
  size_t start = 0;
  while (start < n && work[start] == 0) ++start;
  while (start < n) {
    uint64_t rem = 0;
    for (size_t i = start; i < n; ++i) {
      // rem stays below 10^9, so cur is below 256 * 10^9 and the quotient fits one byte of work.
      const uint64_t cur = rem * 256 + work[i];
      work[i] = static_cast<uint8_t>(cur / 1000000000);
      rem = cur % 1000000000;
    }
    // Nine digits are written even when the high ones are zero, since zeros inside the number
    // count; those at the very front are dropped afterwards. The bytes 01 00 give "000000256",
    // then "256", and at scale 2 "2.56".
    for (int k = 0; k < 9; ++k) {
      digits[--pos] = static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
    while (start < n && work[start] == 0) ++start;
  }
  while (pos < sizeof digits && digits[pos] == '0') ++pos;
  std::string_view text(digits + pos, sizeof digits - pos);
  out->clear();
  // Zero has no digits left at this point, so it never gets a minus sign.
  if (negative && !text.empty()) out->push_back('-');
  AppendScaled(text, scale < 0 ? 0 : scale, out);
}

void FormatMoney(int64_t ten_thousandths, std::string* out) {
  const bool negative = ten_thousandths < 0;
  // Negated as unsigned so that the smallest money value keeps its magnitude.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ten_thousandths)
                                      : static_cast<uint64_t>(ten_thousandths);
  char buf[24];
  std::string_view digits = UnsignedDigits(magnitude, buf);
  out->clear();
  if (negative) out->push_back('-');
  if (magnitude == 0) digits = {};
  // Four decimals are always written: 50000 becomes "5.0000" and -12345 becomes "-1.2345".
  AppendScaled(digits, 4, out);
}

void FormatDateTime(int32_t days_since_1900, int32_t ticks_300, std::string* out) {
  // (ticks * 10 + 1) / 3 rounds 1/300 s to the millisecond the way SQL Server
  // shows it (.000, .003, .007) and never reaches the next second.
  const int64_t ms = (static_cast<int64_t>(ticks_300) * 10 + 1) / 3;
  out->clear();
  // The last tick of a day, 25919999, gives 86399997 ms and so 23:59:59.997.
  AppendDateTime(days_since_1900, ms / 1000, static_cast<uint64_t>(ms % 1000), 3, out);
  out->push_back('Z');
}

void FormatSmallDateTime(uint16_t days_since_1900, uint16_t minutes, std::string* out) {
  out->clear();
  AppendDateTime(days_since_1900, static_cast<int64_t>(minutes) * 60, 0, 0, out);
  out->push_back('Z');
}

void FormatDateTimeParts(const DateTimeParts& parts, std::string* out) {
  // A missing date is shown as 0001-01-01 and a missing time as midnight, so the text has the same
  // shape for each kind of value.
  int64_t days = parts.has_date ? parts.days_since_1900 : kDay1;
  int64_t ticks = parts.has_time ? static_cast<int64_t>(parts.time_100ns % kTicksPerDay) : 0;
  if (parts.has_offset) {
    // The stored date and time are UTC; the text shows them at the offset.
    int64_t total =
        days * kTicksPerDay + ticks + int64_t{parts.offset_minutes} * 60 * kTicksPerSecond;
    days = total / kTicksPerDay;
    ticks = total % kTicksPerDay;
    // Division rounds toward zero, so a moment before 1900 leaves negative ticks. One hour before
    // 1900-01-01 gives day 0 and minus one hour, corrected to day -1 at 23:00.
    if (ticks < 0) {
      ticks += kTicksPerDay;
      --days;
    }
  }
  out->clear();
  AppendDateTime(days, ticks / kTicksPerSecond, static_cast<uint64_t>(ticks % kTicksPerSecond), 7,
                 out);
  // An offset of zero is written as "Z", never as "+00:00".
  if (!parts.has_offset || parts.offset_minutes == 0) {
    out->push_back('Z');
    return;
  }
  const int offset = parts.offset_minutes;
  // The sign is written apart from the hours, so that -30 minutes gives "-00:30"; the hours alone
  // would lose it.
  const int magnitude = offset < 0 ? -offset : offset;
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                          magnitude % 60);
  out->append(buf, static_cast<size_t>(len));
}

namespace {

// Howard Hinnant's days-from-civil algorithm: days since 1970-01-01.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // The reverse of CivilFromDays, with the same year from March: January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March: April, as 1, gives
  // 31.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at *text, moving past them.
bool TakeDigits(std::string_view* text, size_t n, unsigned* value) {
  // On failure neither *text nor *value has changed.
  if (text->size() < n) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  text->remove_prefix(n);
  *value = v;
  return true;
}

// A character that does not match stays in place, so callers can try one alternative after
// another.
bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

// An instant in 100 ns units since 0001-01-01 UTC.
bool InstantOf(std::string_view text, int64_t* instant) {
  DateTimeParts parts;
  // The parser has already moved the time to UTC, so "2024-01-01T01:00:00+01:00" and
  // "2024-01-01T00:00:00Z" give the same instant.
  if (!ParseDateTimeText(text, &parts)) return false;
  *instant = (int64_t{parts.days_since_1900} - kDay1) * kTicksPerDay +
             static_cast<int64_t>(parts.time_100ns);
  return true;
}

}  // namespace

// *value counts only when this returns true: "12x" stores 12 and still fails, because the digits
// must reach the end of the text.
bool ParseInteger(std::string_view text, int64_t* value) {
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, *value);
  return r.ec == std::errc() && r.ptr == end;
}

bool ParseDateTimeText(std::string_view text, DateTimeParts* parts) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!TakeDigits(&text, 4, &year) || !TakeChar(&text, '-') || !TakeDigits(&text, 2, &month) ||
      !TakeChar(&text, '-') || !TakeDigits(&text, 2, &day) || !TakeChar(&text, 'T') ||
      !TakeDigits(&text, 2, &hour) || !TakeChar(&text, ':') || !TakeDigits(&text, 2, &minute) ||
      !TakeChar(&text, ':') || !TakeDigits(&text, 2, &second)) {
    return false;
  }
  // The month is checked before DaysInMonth is asked about it. Second 60 is refused, so leap
  // seconds are not accepted.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<int>(day) > base::DaysInMonth(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  uint64_t fraction = 0;
  if (TakeChar(&text, '.')) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // More than seven digits is an error and not rounded, as 100 ns is the finest unit kept.
    if (digits < 1 || digits > 7) return false;
    unsigned d = 0;
    // Runs seven times whatever the number of digits, to scale the fraction to 100 ns units: ".5"
    // becomes 5000000.
    for (size_t i = 0; i < 7; ++i) {
      fraction *= 10;
      if (i < digits) {
        (void)TakeDigits(&text, 1, &d);
        fraction += d;
      }
    }
  }
  int offset = 0;
  bool has_offset = false;
  if (!TakeChar(&text, 'Z')) {
    // The sign has to be looked at before TakeChar removes it.
    const bool negative = !text.empty() && text.front() == '-';
    if (!TakeChar(&text, '+') && !TakeChar(&text, '-')) return false;
    unsigned oh = 0, om = 0;
    if (!TakeDigits(&text, 2, &oh) || !TakeChar(&text, ':') || !TakeDigits(&text, 2, &om) ||
        oh > 14 || om > 59) {
      return false;
    }
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset = static_cast<int>(oh * 60 + om) * (negative ? -1 : 1);
    has_offset = true;
  }
  if (!text.empty()) return false;
  // The local date and time of the text, moved to UTC.
  const int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1900To1970 - kDay1;
  // May be negative or exceed a day: 01:00 at +02:00 is minus one hour, which total below takes
  // from the day before.
  const int64_t seconds =
      int64_t{hour} * 3600 + int64_t{minute} * 60 + int64_t{second} - int64_t{offset} * 60;
  const int64_t total =
      days * kTicksPerDay + seconds * kTicksPerSecond + static_cast<int64_t>(fraction);
  // Days count from 0001-01-01 here, so a negative total is an instant before that in UTC, such as
  // 0001-01-01T00:00:00+01:00. Refusing it also means the division and remainder below need no
  // correction.
  if (total < 0) return false;
  // Stored at the end, so a refused text leaves *parts as it was.
  parts->days_since_1900 = static_cast<int32_t>(total / kTicksPerDay + kDay1);
  parts->time_100ns = static_cast<uint64_t>(total % kTicksPerDay);
  // Kept for display: FormatDateTimeParts adds it back to the UTC time. A text ending in "Z"
  // leaves has_offset false.
  parts->offset_minutes = static_cast<int16_t>(offset);
  parts->has_date = true;
  parts->has_time = true;
  parts->has_offset = has_offset;
  return true;
}

base::Result<int> CompareValueText(ParameterType type, std::string_view a, std::string_view b) {
  // The 0 beside the error would read as "equal", so callers must check err before the value.
  auto malformed = [&](std::string_view v, const char* what) -> base::Result<int> {
    return {0,
            base::Error("\"" + std::string(v) + "\" is not " + what, base::ErrorKind::kMalformed)};
  };
  switch (type) {
    case ParameterType::kBigint: {
      // Compared as numbers: "10" is greater than "9", though as text it sorts first.
      int64_t x = 0, y = 0;
      if (!ParseInteger(a, &x)) return malformed(a, "an integer");
      if (!ParseInteger(b, &y)) return malformed(b, "an integer");
      return {x < y ? -1 : x > y ? 1 : 0, base::Error()};
    }
    case ParameterType::kDatetime:
    case ParameterType::kDatetime2:
    case ParameterType::kDatetimeOffset: {
      int64_t x = 0, y = 0;
      if (!InstantOf(a, &x)) return malformed(a, "a date and time");
      if (!InstantOf(b, &y)) return malformed(b, "a date and time");
      return {x < y ? -1 : x > y ? 1 : 0, base::Error()};
    }
    case ParameterType::kNvarchar:
    case ParameterType::kNone:
      break;
  }
  // Other types compare byte by byte, without collation or case folding, and cannot fail.
  const int c = a.compare(b);
  return {c < 0 ? -1 : c > 0 ? 1 : 0, base::Error()};
}

}  // namespace sqlserver
