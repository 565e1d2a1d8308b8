#include "cmdline/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace cmdline {
namespace {

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    FlagOutcome outcome;
    std::string value_or_error;
  };
  const Case cases[] = {
      {{}, FlagOutcome::kOk, "config.json"},
      {{"-configFile", "a.json"}, FlagOutcome::kOk, "a.json"},
      {{"-configFile=a.json"}, FlagOutcome::kOk, "a.json"},
      {{"--configFile", "a.json"}, FlagOutcome::kOk, "a.json"},
      {{"--configFile=a=b.json"}, FlagOutcome::kOk, "a=b.json"},
      {{"-configFile="}, FlagOutcome::kOk, ""},
      {{"-configFile", "-x"}, FlagOutcome::kOk, "-x"},
      {{"-configFile=a", "-configFile=b"}, FlagOutcome::kOk, "b"},
      {{"-configFile=a", "--"}, FlagOutcome::kOk, "a"},
      {{"-h"}, FlagOutcome::kHelp, ""},
      {{"-help"}, FlagOutcome::kHelp, ""},
      {{"--h"}, FlagOutcome::kHelp, ""},
      {{"-configFile=a", "-help"}, FlagOutcome::kHelp, ""},
      {{"-configFile"}, FlagOutcome::kError, "flag needs an argument: -configFile"},
      {{"-configfile=a"}, FlagOutcome::kError, "flag provided but not defined: -configfile"},
      {{"-x"}, FlagOutcome::kError, "flag provided but not defined: -x"},
      {{"---configFile=a"}, FlagOutcome::kError, "bad flag syntax: ---configFile=a"},
      {{"-=a"}, FlagOutcome::kError, "bad flag syntax: -=a"},
      {{"-"}, FlagOutcome::kError, "unexpected argument: -"},
      {{"a.json"}, FlagOutcome::kError, "unexpected argument: a.json"},
      {{"--", "a.json"}, FlagOutcome::kError, "unexpected argument: a.json"},
  };
  for (const Case& c : cases) {
    ParsedFlags got = ParseFlags(c.args);
    std::string where = c.args.empty() ? "(none)" : std::string(c.args[0]);
    EXPECT_EQ(got.outcome, c.outcome) << where;
    if (c.outcome == FlagOutcome::kOk) {
      EXPECT_EQ(got.configFileName, c.value_or_error) << where;
    } else if (c.outcome == FlagOutcome::kError) {
      EXPECT_EQ(got.error, c.value_or_error) << where;
    }
  }
}

}  // namespace
}  // namespace cmdline
