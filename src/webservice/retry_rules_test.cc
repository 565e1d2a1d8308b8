#include "webservice/retry_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace webservice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 1994-11-06 08:49:37 UTC, the date of the standard's examples.
constexpr int64_t kExampleDate = 784111777;

TEST(RetryRulesTest, OnlyWhatTheServiceCertainlyDidNotTakeGoesAgainWhileTriesAreLeft) {
  const RetrySettings three{.attempts = 3};
  EXPECT_TRUE(TriesAgain(three, 1, TryOutcome::kNotConnected));
  EXPECT_TRUE(TriesAgain(three, 2, OutcomeOfAnswer(503)));
  EXPECT_TRUE(TriesAgain(three, 1, OutcomeOfAnswer(429)));
  EXPECT_FALSE(TriesAgain(three, 3, TryOutcome::kNotConnected));
  for (int status : {200, 201, 400, 408, 500, 502, 504}) {
    EXPECT_FALSE(TriesAgain(three, 1, OutcomeOfAnswer(status))) << status;
  }
  EXPECT_FALSE(TriesAgain(three, 1, TryOutcome::kFinal));
  EXPECT_FALSE(TriesAgain(RetrySettings{}, 1, TryOutcome::kNotConnected));
}

TEST(RetryRulesTest, RetryAfterIsSecondsOrAnHttpDateInAnyOfItsThreeForms) {
  struct Case {
    std::string value;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"0", 0},
      {"120", 120},
      {" 7\t", 7},
      {"99999999999999999999999", int64_t{1} << 40},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30},
      {"Sun Nov  6 08:50:07 1994", 30},
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0},  // in the past
      {"Wed, 01 Mar 1995 00:00:00 GMT", 9904223},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<seconds> got = ParseRetryAfter(c.value, kExampleDate);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

TEST(RetryRulesTest, ATwoDigitYearIsTheLatestThatIsNotMoreThanFiftyYearsAhead) {
  // At 2026-12-18: "76" is 2076 (50 years ahead), "77" is 1977.
  constexpr int64_t kNow = 1797552000;
  EXPECT_TRUE(ParseRetryAfter("Friday, 18-Dec-76 00:00:00 GMT", kNow)->count() > 0);
  EXPECT_EQ(ParseRetryAfter("Sunday, 18-Dec-77 00:00:00 GMT", kNow)->count(), 0);
}

TEST(RetryRulesTest, TheWaitDoublesLosesAtMostHalfToJitterAndNeverPassesTheCap) {
  const RetrySettings settings{.attempts = 10, .max_delay = seconds(5)};
  EXPECT_EQ(RetryDelay(settings, 1, std::nullopt, 0), milliseconds(1000));
  EXPECT_EQ(RetryDelay(settings, 2, std::nullopt, 0), milliseconds(2000));
  EXPECT_EQ(RetryDelay(settings, 3, std::nullopt, 0), milliseconds(4000));
  EXPECT_EQ(RetryDelay(settings, 4, std::nullopt, 0), milliseconds(5000));
  EXPECT_EQ(RetryDelay(settings, 1000, std::nullopt, 0), milliseconds(5000));
  EXPECT_EQ(RetryDelay(settings, 1, std::nullopt, 500), milliseconds(500));
  EXPECT_EQ(RetryDelay(settings, 2, std::nullopt, 1000), milliseconds(1000));
  for (uint64_t jitter : {uint64_t{1}, uint64_t{12345}, UINT64_MAX}) {
    const milliseconds wait = RetryDelay(settings, 3, std::nullopt, jitter);
    EXPECT_GE(wait, milliseconds(2000));
    EXPECT_LE(wait, milliseconds(4000));
  }
  EXPECT_EQ(RetryDelay(settings, 1, seconds(3), 77), milliseconds(3000));
  EXPECT_EQ(RetryDelay(settings, 1, seconds(0), 77), milliseconds(0));
  EXPECT_EQ(RetryDelay(settings, 1, seconds(3600), 77), milliseconds(5000));
}

}  // namespace
}  // namespace webservice
