// An Env over the real one whose local clock shows a time the test sets.
#pragma once

#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace testutil {

class FakeClockEnv : public platform::EnvWrapper {
 public:
  explicit FakeClockEnv(platform::CivilTime now = {})
      : EnvWrapper(platform::Env::Default()), now(now) {}

  platform::CivilTime NowLocal() override { return now; }

  platform::CivilTime now;
};

}  // namespace testutil
