// Envs whose clocks show a time the test sets: the local calendar clock
// (NowLocal), or the Unix clock (NowUnixNanos) that intervals and rates are
// measured on.
#pragma once

#include <cstdint>

#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace testutil {

// The real Env but for its local clock.
class FakeClockEnv : public platform::EnvWrapper {
 public:
  explicit FakeClockEnv(platform::CivilTime local_now = {})
      : EnvWrapper(platform::Env::Default()), now(local_now) {}

  platform::CivilTime NowLocal() override { return now; }

  platform::CivilTime now;
};

// Another Env (the real one unless told) but for its Unix clock, which
// stands still until the test moves now on.
class FakeUnixClockEnv : public platform::EnvWrapper {
 public:
  explicit FakeUnixClockEnv(int64_t now_unix_nanos = 1'000'000'000'000,
                            platform::Env* target = platform::Env::Default())
      : EnvWrapper(target), now(now_unix_nanos) {}

  int64_t NowUnixNanos() override { return now; }

  int64_t now;  // nanoseconds since 1970-01-01 00:00 UTC
};

}  // namespace testutil
