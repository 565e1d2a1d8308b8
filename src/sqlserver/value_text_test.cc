/*
 * Checks the text written for numbers, bits, money and dates, and the parsing and comparison that
 * take this text back. The formatting tests write value after value into one std::string, so a
 * function that appended or left an old tail would fail on the next value. The round trip then
 * formats date parts, parses the text and requires the same UTC day, time and offset.
 */
#include "sqlserver/value_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "textformat/hex.h"

namespace sqlserver {
namespace {

TEST(ValueTextTest, Floating) {
  struct Case {
    double value;
    const char* want;
  };
  // Rows sit on both sides of each change of notation: 999999 has decimal exponent 5 and stays
  // plain, 1000000 has 6 and becomes 1e+06. Negative zero keeps its sign, unlike a zero decimal.
  const Case kDoubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {123456.75, "123456.75"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {1.0000000000000002, "1.0000000000000002"},
      {1e21, "1e+21"},
      {1.5e100, "1.5e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      // A nullable real arrives widened to double precision.
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  std::string out = "left over";
  for (const Case& c : kDoubles) {
    FormatDouble(c.value, &out);
    EXPECT_EQ(out, c.want) << c.want;
  }

  struct RealCase {
    float value;
    const char* want;
  };
  // 0.1f must give 0.1 here, which it would not if the value were widened to double first.
  const RealCase kReals[] = {
      {0.1f, "0.1"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {-123.25f, "-123.25"},
      {1e-5f, "1e-05"},
  };
  for (const RealCase& c : kReals) {
    FormatReal(c.value, &out);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(ValueTextTest, Numeric) {
  struct Case {
    bool negative;
    const char* magnitude_hex;
    int scale;
    const char* want;
  };
  // The hex is the unscaled magnitude: 000004d2 is 1234, and scale 1 puts the point before its
  // last digit, giving 123.4.
  const Case kCases[] = {
      {false, "00000000", 0, "0"},
      {true, "00000000", 2, "0.00"},
      {false, "00000005", 0, "5"},
      {false, "00000005", 2, "0.05"},
      {true, "00000005", 2, "-0.05"},
      {false, "00000001", 10, "0.0000000001"},
      {false, "000004d2", 1, "123.4"},
      {false, "3ade68b1", 9, "0.987654321"},
      // A magnitude past 2^64, nine digits at a time.
      {true, "0949b0f6f0023313c449904ecc674515", 10, "-1234567890123456789012345678.0123456789"},
      {false, "4b3b4ca85a86c47a098a223fffffffff", 0, "99999999999999999999999999999999999999"},
      {false, "4b3b4ca85a86c47a098a223fffffffff", 38, "0.99999999999999999999999999999999999999"},
      {false, "0de0b6b3a7640000", 18, "1.000000000000000000"},
  };
  std::string out;
  for (const Case& c : kCases) {
    std::vector<uint8_t> bytes = textformat::DecodeHexLenient(c.magnitude_hex);
    FormatNumeric(c.negative, bytes, c.scale, &out);
    EXPECT_EQ(out, c.want) << c.magnitude_hex << " scale " << c.scale;
  }
}

TEST(ValueTextTest, NumericMagnitudeBytesHoldEveryValueOfThePrecision) {
  // The fewest bytes n with 256^n > 10^p - 1, at the boundaries.
  const std::pair<int, int> kCases[] = {{1, 1},  {2, 1},  {3, 2},   {9, 4},   {10, 5},  {18, 8},
                                        {19, 8}, {20, 9}, {28, 12}, {29, 13}, {37, 16}, {38, 16}};
  // Nine digits reach 999999999, below 256^4 = 4294967296, so four bytes do; ten digits reach
  // 9999999999 and need a fifth.
  for (auto [precision, bytes] : kCases) {
    EXPECT_EQ(NumericMagnitudeBytes(precision), bytes) << precision;
  }
}

TEST(ValueTextTest, Money) {
  // The lowest int64_t has no positive counterpart in its type, so plain negation to get the
  // magnitude would overflow. The row for -1 requires a sign even though the whole part is 0.
  const std::pair<int64_t, const char*> kCases[] = {
      {0, "0.0000"},
      {1, "0.0001"},
      {-1, "-0.0001"},
      {123400, "12.3400"},
      {-123400, "-12.3400"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
      {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
      {-2147483648LL, "-214748.3648"},  // smallest smallmoney
  };
  std::string out;
  for (auto [value, want] : kCases) {
    FormatMoney(value, &out);
    EXPECT_EQ(out, want);
  }
}

TEST(ValueTextTest, DateTime) {
  struct Case {
    int32_t days;
    int32_t ticks;
    const char* want;
  };
  // A day has 86400 * 300 = 25920000 ticks, so 25919999 is the last, 3.33 ms before midnight. Two
  // ticks are 6.67 ms and round up to .007; three are exactly 10 ms and give .01. The time counts
  // forward from midnight even when the day is negative.
  const Case kCases[] = {
      {0, 0, "1900-01-01T00:00:00Z"},
      {-1, 25919999, "1899-12-31T23:59:59.997Z"},
      {-53690, 0, "1753-01-01T00:00:00Z"},
      {-109514, 1, "1600-02-29T00:00:00.003Z"},
      {45349, 25919999, "2024-02-29T23:59:59.997Z"},
      {43523, 2, "2019-03-01T00:00:00.007Z"},
      {43523, 150, "2019-03-01T00:00:00.5Z"},
      {43523, 3, "2019-03-01T00:00:00.01Z"},
      {2958463, 25919999, "9999-12-31T23:59:59.997Z"},
  };
  std::string out;
  for (const Case& c : kCases) {
    FormatDateTime(c.days, c.ticks, &out);
    EXPECT_EQ(out, c.want);
  }
  // The largest day number a uint16_t holds, and the last minute of a day (23 * 60 + 59).
  FormatSmallDateTime(65535, 1439, &out);
  EXPECT_EQ(out, "2079-06-06T23:59:00Z");
  FormatSmallDateTime(0, 0, &out);
  EXPECT_EQ(out, "1900-01-01T00:00:00Z");
}

TEST(ValueTextTest, DateTimeParts) {
  constexpr uint64_t kSecond = 10000000;
  struct Case {
    DateTimeParts parts;
    const char* want;
  };
  // 72000 s is 20:00 UTC; adding 330 minutes passes midnight, so the date moves on from the leap
  // day to 1 March. Taking 480 minutes from 01:00 moves it back a day. In the last row the shift
  // leads into year 0, which must still be written with four digits.
  const Case kCases[] = {
      {{43523, 0, 0, true, false, false}, "2019-03-01T00:00:00Z"},
      {{-693595, 0, 0, true, false, false}, "0001-01-01T00:00:00Z"},
      {{0, uint64_t{13} * 3600 * kSecond + 5, 0, false, true, false},
       "0001-01-01T13:00:00.0000005Z"},
      {{2958463, 86400 * kSecond - 1, 0, true, true, false}, "9999-12-31T23:59:59.9999999Z"},
      {{-1, 1234500, 0, true, true, false}, "1899-12-31T00:00:00.12345Z"},
      // datetimeoffset: UTC 2024-02-29T20:00:00.1234567 stored with +05:30.
      {{45349, 72000 * kSecond + 1234567, 330, true, true, true},
       "2024-03-01T01:30:00.1234567+05:30"},
      {{45349, 3600 * kSecond, -480, true, true, true}, "2024-02-28T17:00:00-08:00"},
      {{45349, 3600 * kSecond, 0, true, true, true}, "2024-02-29T01:00:00Z"},
      {{-693595, 0, -840, true, true, true}, "0000-12-31T10:00:00-14:00"},
  };
  std::string out;
  for (const Case& c : kCases) {
    FormatDateTimeParts(c.parts, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ValueTextTest, IntegersAndBits) {
  std::string out;
  FormatInteger(std::numeric_limits<int64_t>::min(), &out);
  EXPECT_EQ(out, "-9223372036854775808");
  FormatInteger(255, &out);
  EXPECT_EQ(out, "255");
  FormatBit(true, &out);
  EXPECT_EQ(out, "true");
  FormatBit(false, &out);
  EXPECT_EQ(out, "false");
}

// The text of every date and time form reads back as the same instant: a
// value written for a column goes back to the server as that value.
TEST(ValueTextTest, DateTimeTextReadsBack) {
  // The last entry is four seconds past UTC midnight, written as 16:00:04 on the day before with
  // -08:00, so the parser has to carry into the next day. No entry pairs has_offset with a zero
  // offset: that is written as Z, which reads back with has_offset false.
  const DateTimeParts kParts[] = {
      {.days_since_1900 = 43523, .time_100ns = 0, .has_date = true, .has_time = true},
      {.days_since_1900 = -693595, .time_100ns = 0, .has_date = true, .has_time = true},
      {.days_since_1900 = 2958463, .time_100ns = 863999999999, .has_date = true, .has_time = true},
      {.days_since_1900 = 45349, .time_100ns = 495301234567, .has_date = true, .has_time = true},
      // datetimeoffset: UTC 2024-02-29T20:00:00.1234567 at +05:30 and -08:00
      {.days_since_1900 = 45349,
       .time_100ns = 720001234567,
       .offset_minutes = 330,
       .has_date = true,
       .has_time = true,
       .has_offset = true},
      {.days_since_1900 = 45349,
       .time_100ns = 40000000,
       .offset_minutes = -480,
       .has_date = true,
       .has_time = true,
       .has_offset = true},
  };
  for (const DateTimeParts& parts : kParts) {
    std::string text;
    FormatDateTimeParts(parts, &text);
    SCOPED_TRACE(text);
    DateTimeParts back;
    ASSERT_TRUE(ParseDateTimeText(text, &back));
    EXPECT_EQ(back.days_since_1900, parts.days_since_1900);
    EXPECT_EQ(back.time_100ns, parts.time_100ns);
    EXPECT_EQ(back.has_offset, parts.has_offset);
    if (parts.has_offset) {
      EXPECT_EQ(back.offset_minutes, parts.offset_minutes);
    }
  }
  // Near misses are refused, not repaired: 2019 has no 29 February, a point needs one to seven
  // digits after it, and nothing may follow the Z.
  for (const char* bad :
       {"", "2019-03-01", "2019-03-01T00:00:00", "2019-02-29T00:00:00Z", "2019-03-01T24:00:00Z",
        "2019-03-01T00:00:00.Z", "2019-03-01T00:00:00.12345678Z", "2019-03-01T00:00:00+5:30",
        "2019-03-01T00:00:00Zx", "2019-03-01 00:00:00Z"}) {
    DateTimeParts parts;
    EXPECT_FALSE(ParseDateTimeText(bad, &parts)) << bad;
  }
  int64_t v = 0;
  EXPECT_TRUE(ParseInteger("-9223372036854775808", &v));
  EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
  // 9223372036854775808 is one above the largest int64_t, so overflow has to be reported, not
  // wrapped or clamped.
  for (const char* bad : {"", "+1", "1.0", " 1", "9223372036854775808", "12a"}) {
    EXPECT_FALSE(ParseInteger(bad, &v)) << bad;
  }
}

// Values compare by their column's type: integers by value (not as text),
// dates and times as instants (an offset counts; more fraction digits are
// not a later time), text by its bytes.
TEST(ValueTextTest, CompareValueTextByType) {
  struct Case {
    ParameterType type;
    const char* a;
    const char* b;
    int want;
  };
  // 01:30 at +05:30 is 20:00 UTC on the day before, equal to the Z text beside it and one minute
  // earlier than 19:00 at -01:01, which is 20:01 UTC.
  const Case kCases[] = {
      {ParameterType::kBigint, "9", "10", -1},
      {ParameterType::kBigint, "-10", "-9", -1},
      {ParameterType::kBigint, "42", "42", 0},
      {ParameterType::kBigint, "9223372036854775807", "-9223372036854775808", 1},
      {ParameterType::kDatetime, "2024-02-29T23:59:59.997Z", "2024-03-01T00:00:00Z", -1},
      {ParameterType::kDatetime2, "2019-03-01T00:00:00.1Z", "2019-03-01T00:00:00.09Z", 1},
      {ParameterType::kDatetime2, "0001-01-01T13:45:30Z", "0001-01-01T13:45:30.0000001Z", -1},
      {ParameterType::kDatetimeOffset, "2024-03-01T01:30:00+05:30", "2024-02-29T20:00:00Z", 0},
      {ParameterType::kDatetimeOffset, "2024-03-01T01:30:00+05:30", "2024-02-29T19:00:00-01:01",
       -1},
      {ParameterType::kNvarchar, "B", "a", -1},
      {ParameterType::kNvarchar, "abc", "abd", -1},
      {ParameterType::kNvarchar, "Ã©", "z", 1},  // é after z: code points, bytes
      {ParameterType::kNvarchar, "10", "9", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    base::Result<int> got = CompareValueText(c.type, c.a, c.b);
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    // This wants exactly -1, 0 or 1, tighter than the sign the header promises; returning a byte
    // difference would fail here.
    EXPECT_EQ(got.value, c.want);
    base::Result<int> reversed = CompareValueText(c.type, c.b, c.a);
    EXPECT_EQ(reversed.value, -c.want);
  }
  // The first value is a good integer, so the second has to be checked too.
  EXPECT_EQ(CompareValueText(ParameterType::kBigint, "1", "x").err.kind(),
            base::ErrorKind::kMalformed);
  // Identical texts are no shortcut to 0: each must first have the form of its type, and a date
  // alone does not.
  EXPECT_EQ(CompareValueText(ParameterType::kDatetime2, "2019-03-01", "2019-03-01").err.kind(),
            base::ErrorKind::kMalformed);
}

}  // namespace
}  // namespace sqlserver
