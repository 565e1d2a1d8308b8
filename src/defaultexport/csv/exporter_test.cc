#include "defaultexport/csv/exporter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace defaultexport::csv {
namespace {

using namespace std::chrono_literals;

// The menu waits as long as the service takes unless the site sets a limit;
// a run nobody attends always has one.
TEST(ResponseTimeoutTest, TheConfiguredLimitOrForAnUnattendedRunTheDefault) {
  struct Case {
    int64_t configured;  // 0: not set
    Attendance attendance;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      {0, Attendance::kAttended, 0s},
      {0, Attendance::kUnattended, kUnattendedResponseTimeout},
      {20, Attendance::kAttended, 20s},
      {20, Attendance::kUnattended, 20s},
  };
  for (const Case& c : cases) {
    configparser::ExportSettings settings;
    settings.response_timeout_seconds = c.configured;
    EXPECT_EQ(ResponseTimeout(settings, c.attendance), c.limit) << c.configured;
  }
}

}  // namespace
}  // namespace defaultexport::csv
