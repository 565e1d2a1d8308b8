/*
 * Checks the log line's exact text and how each helper ends the process. The exits are run as
 * gtest death tests, which execute the statement in a child process and match its exit status and
 * standard error, so the test program itself goes on.
 */
#include "loghelper/loghelper.h"

#include <gtest/gtest.h>

namespace loghelper {
namespace {

// The one-digit month, day, hour, minute and second show the padding with zeros, and an empty text
// still ends in a line feed.
TEST(FormatLogLineTest, StampsTextAndEndsWithOneLineFeed) {
  platform::CivilTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(FormatLogLine(t, "open x: gone"), "2026/03/07 09:05:01 open x: gone\n");
  EXPECT_EQ(FormatLogLine(t, "ends\n"), "2026/03/07 09:05:01 ends\n");
  EXPECT_EQ(FormatLogLine(t, ""), "2026/03/07 09:05:01 \n");
}

// An error text from outside (a system's words in its code page, a server's
// message) reaches standard error as UTF-8, each byte that is not written as
// an escape and nothing after it lost.
TEST(FormatLogLineTest, WritesBytesThatAreNotUtf8AsEscapes) {
  platform::CivilTime t{2026, 3, 7, 9, 5, 1};
  // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
  // and the e would become part of it.
  EXPECT_EQ(FormatLogLine(t,
                          "connect db\xF4: refus\xE9"
                          "e\n"),
            "2026/03/07 09:05:01 connect db\\xF4: refus\\xE9e\n");
  // The first two bytes of a three-byte character: cut short, each is escaped by itself.
  EXPECT_EQ(FormatLogLine(t, "cut \xE2\x82"), "2026/03/07 09:05:01 cut \\xE2\\x82\n");
  EXPECT_EQ(FormatLogLine(t, "h\xC3\xB4te \xE2\x82\xAC"),
            "2026/03/07 09:05:01 h\xC3\xB4te \xE2\x82\xAC\n");
}

TEST(ErrorHelpersTest, AnEmptyErrorReturns) {
  FatalErr(base::Error());
  PanicErr(base::Error());
}

TEST(ErrorHelpersDeathTest, FatalExitsOneAndPanicExitsTwo) {
  EXPECT_EXIT(FatalErr(base::Error("bad config", base::ErrorKind::kIO)), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bad config\n$");
  EXPECT_EXIT(PanicErr(base::Error("cipher failed", base::ErrorKind::kIO)),
              testing::ExitedWithCode(2),
              "^[0-9/]{10} [0-9:]{8} cipher failed\npanic: cipher failed\n\nat "
              ".*loghelper_test\\.cc:[0-9]+");
  // Four backslashes here are two in the pattern, which match one in the output.
  EXPECT_EXIT(PanicErr(base::Error("cipher \xF4", base::ErrorKind::kIO)),
              testing::ExitedWithCode(2),
              "^[0-9/]{10} [0-9:]{8} cipher \\\\xF4\npanic: cipher \\\\xF4\n\nat ");
}

// The one table of how a stopping error ends the process, whichever
// program it stops.
TEST(ErrorHelpersDeathTest, EndOnErrorEndsAsItsSourceAndKindAsk) {
  EndOnError({});
  EndOnError({base::Error(), ErrorSource::kCrosswalk});
  struct Case {
    ErrorSource source;
    base::ErrorKind kind;
    int status;
  };
  // kIO ends with 1 from kRun and with 2 from kCrosswalk: the source is looked at before the kind.
  const Case kCases[] = {
      {ErrorSource::kRun, base::ErrorKind::kIO, 1},
      {ErrorSource::kRun, base::ErrorKind::kMalformed, 1},
      {ErrorSource::kCrosswalk, base::ErrorKind::kMalformed, 1},
      {ErrorSource::kCrosswalk, base::ErrorKind::kExhausted, 1},
      {ErrorSource::kCrosswalk, base::ErrorKind::kInvalidArgument, 1},
      {ErrorSource::kCrosswalk, base::ErrorKind::kIO, 2},
      {ErrorSource::kCrosswalk, base::ErrorKind::kNotFound, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EXIT(EndOnError({base::Error("stopped", c.kind), c.source}),
                testing::ExitedWithCode(c.status), "stopped")
        << static_cast<int>(c.source) << " " << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace loghelper
