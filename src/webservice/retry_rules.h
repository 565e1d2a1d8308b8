// When a post goes out again, and after how long. A post is tried again only
// when its outcome shows that the service certainly did not take it: no
// connection was made, or the service itself answered 429 or 503. A post
// whose request went out and then timed out or broke off may have been taken,
// and is never tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace webservice {

// Tries of one post when nothing else is configured: one, never again.
inline constexpr int kDefaultAttempts = 1;
inline constexpr std::chrono::seconds kDefaultMaxRetryDelay{60};
// The first back-off before jitter; each later one doubles it.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};

struct RetrySettings {
  // Every try counts, the first included; 1 never tries again.
  int attempts = kDefaultAttempts;
  // The longest wait before a try, Retry-After included.
  std::chrono::seconds max_delay = kDefaultMaxRetryDelay;
};

// What one try's outcome says about trying again.
enum class TryOutcome {
  kNotConnected,  // no connection made: name not resolved, refused, TLS handshake failed
  kNotNow,        // the whole answer came, and it was 429 or 503
  kFinal,         // any other answer, or a request that went out and got no whole answer
};

// The outcome of a try that got a whole answer with status.
TryOutcome OutcomeOfAnswer(int status);

// True when a post whose try number `tried` (1 for the first) ended in
// outcome goes out again.
bool TriesAgain(const RetrySettings& settings, int tried, TryOutcome outcome);

// The wait named by a Retry-After value, at now (seconds since 1970): a
// number of seconds, or an HTTP date (the IMF form "Sun, 06 Nov 1994
// 08:49:37 GMT", or the obsolete RFC 850 and asctime forms), a date in the
// past giving zero. None when the value is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, int64_t now_unix);

// The wait before try number tried + 1: retry_after when the service named
// one, else kFirstRetryDelay doubled for each try after the first, of which
// a random part (from jitter, any 64-bit value) is left out, between none and
// half; never above settings.max_delay.
std::chrono::milliseconds RetryDelay(const RetrySettings& settings, int tried,
                                     std::optional<std::chrono::seconds> retry_after,
                                     uint64_t jitter);

}  // namespace webservice
