#include "webservice/retry_rules.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace webservice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The longest wait a Retry-After can name before max_delay bounds it; keeps
// the arithmetic far from overflow.
constexpr int64_t kLongestRetryAfter = int64_t{1} << 40;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads an HTTP date from left to right; any step that does not match leaves
// ok false.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == text_.size(); }

  void Literal(std::string_view expected) {
    if (ok_ && text_.substr(pos_).starts_with(expected)) {
      pos_ += expected.size();
    } else {
      ok_ = false;
    }
  }
  bool Peek(char c) const { return ok_ && pos_ < text_.size() && text_[pos_] == c; }

  // One or more letters (a day name, checked only as letters).
  void Letters() {
    const size_t from = pos_;
    while (ok_ && pos_ < text_.size() && base::IsAsciiAlpha(text_[pos_])) ++pos_;
    if (pos_ == from) ok_ = false;
  }

  // Exactly count digits.
  int Digits(int count) {
    int value = 0;
    for (int i = 0; i < count && ok_; ++i) {
      if (pos_ >= text_.size() || !base::IsAsciiDigit(text_[pos_])) {
        ok_ = false;
      } else {
        value = value * 10 + (text_[pos_++] - '0');
      }
    }
    return value;
  }

  // A month's three letters, 1 for "Jan"; case as written in the standard.
  unsigned Month() {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (ok_ && text_.substr(pos_).starts_with(kMonths[i])) {
        pos_ += kMonths[i].size();
        return static_cast<unsigned>(i + 1);
      }
    }
    ok_ = false;
    return 0;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct DateFields {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

void TimeOfDay(DateScanner& in, DateFields* d) {
  d->hour = in.Digits(2);
  in.Literal(":");
  d->minute = in.Digits(2);
  in.Literal(":");
  d->second = in.Digits(2);
}

// A two-digit year more than 50 years ahead of now's year is taken as the
// most recent past year that ends with the same two digits.
int FullYear(int two_digits, int64_t now_unix) {
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(seconds(now_unix)))};
  const int this_year = static_cast<int>(today.year());
  int year = this_year - this_year % 100 + two_digits;
  if (year > this_year + 50) year -= 100;
  return year;
}

std::optional<DateFields> ScanHttpDate(std::string_view text, int64_t now_unix) {
  DateFields d;
  DateScanner in(text);
  in.Letters();
  if (in.Peek(',')) {
    in.Literal(", ");
    d.day = static_cast<unsigned>(in.Digits(2));
    if (in.Peek('-')) {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
      in.Literal("-");
      d.month = in.Month();
      in.Literal("-");
      d.year = FullYear(in.Digits(2), now_unix);
    } else {  // IMF: "Sun, 06 Nov 1994 08:49:37 GMT"
      in.Literal(" ");
      d.month = in.Month();
      in.Literal(" ");
      d.year = in.Digits(4);
    }
    in.Literal(" ");
    TimeOfDay(in, &d);
    in.Literal(" GMT");
  } else {  // asctime: "Sun Nov  6 08:49:37 1994"
    in.Literal(" ");
    d.month = in.Month();
    in.Literal(" ");
    if (in.Peek(' ')) {
      in.Literal(" ");
      d.day = static_cast<unsigned>(in.Digits(1));
    } else {
      d.day = static_cast<unsigned>(in.Digits(2));
    }
    in.Literal(" ");
    TimeOfDay(in, &d);
    in.Literal(" ");
    d.year = in.Digits(4);
  }
  if (!in.AtEnd()) return std::nullopt;
  return d;
}

std::optional<int64_t> UnixSecondsOf(const DateFields& d) {
  const std::chrono::year_month_day date{std::chrono::year(d.year), std::chrono::month(d.month),
                                         std::chrono::day(d.day)};
  // 60 is a leap second, which the standard allows.
  if (!date.ok() || d.hour > 23 || d.minute > 59 || d.second > 60) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds_of_day = (int64_t{d.hour} * 60 + d.minute) * 60 + d.second;
  return days * 86400 + seconds_of_day;
}

}  // namespace

TryOutcome OutcomeOfAnswer(int status) {
  return status == 429 || status == 503 ? TryOutcome::kNotNow : TryOutcome::kFinal;
}

bool TriesAgain(const RetrySettings& settings, int tried, TryOutcome outcome) {
  return outcome != TryOutcome::kFinal && tried < settings.attempts;
}

std::optional<seconds> ParseRetryAfter(std::string_view value, int64_t now_unix) {
  value = base::TrimAsciiBlanks(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), base::IsAsciiDigit)) {
    int64_t n = 0;
    for (char c : value) {
      n = std::min(kLongestRetryAfter, n * 10 + (c - '0'));
    }
    return seconds(n);
  }
  const std::optional<DateFields> date = ScanHttpDate(value, now_unix);
  if (!date) return std::nullopt;
  const std::optional<int64_t> at = UnixSecondsOf(*date);
  if (!at) return std::nullopt;
  return seconds(std::clamp<int64_t>(*at - now_unix, 0, kLongestRetryAfter));
}

milliseconds RetryDelay(const RetrySettings& settings, int tried,
                        std::optional<seconds> retry_after, uint64_t jitter) {
  const milliseconds cap = settings.max_delay;
  if (retry_after) return std::min<milliseconds>(*retry_after, cap);
  // Doubling past the cap changes nothing, so the shift stays small.
  milliseconds backoff = kFirstRetryDelay;
  for (int i = 1; i < tried && backoff < cap; ++i) backoff *= 2;
  backoff = std::min(backoff, cap);
  const auto half = static_cast<uint64_t>(backoff.count() / 2);
  const auto left_out = static_cast<int64_t>(half == 0 ? 0 : jitter % (half + 1));
  return backoff - milliseconds(left_out);
}

}  // namespace webservice
