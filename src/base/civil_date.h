// The proleptic Gregorian calendar, for the two places that count days: the
// row rules' reading of dates and the next second of a run timestamp.
#pragma once

#include <cstdint>

namespace base {

inline bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The days of month (1 to 12) in year.
inline int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace base
