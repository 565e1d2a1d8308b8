#include "cmdline/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace cmdline {
namespace {

constexpr FlagSpec kFlags[] = {
    kConfigFileFlag,
    {"passwordFile", FlagKind::kString, "The password file"},
    {"send", FlagKind::kBool, "Send and exit"},
};

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    FlagOutcome outcome;
    // For kOk the values of configFile, passwordFile and send, joined by
    // '|'; otherwise the error.
    std::string values_or_error;
  };
  const Case kCases[] = {
      {{}, FlagOutcome::kOk, "config.json||false"},
      {{"-configFile", "a.json"}, FlagOutcome::kOk, "a.json||false"},
      {{"-configFile=a.json"}, FlagOutcome::kOk, "a.json||false"},
      {{"--configFile", "a.json"}, FlagOutcome::kOk, "a.json||false"},
      {{"--configFile=a=b.json"}, FlagOutcome::kOk, "a=b.json||false"},
      {{"-configFile="}, FlagOutcome::kOk, "||false"},
      {{"-configFile", "-x"}, FlagOutcome::kOk, "-x||false"},
      {{"-configFile=a", "-configFile=b"}, FlagOutcome::kOk, "b||false"},
      {{"-configFile=a", "--"}, FlagOutcome::kOk, "a||false"},
      {{"-passwordFile", "pw", "-send"}, FlagOutcome::kOk, "config.json|pw|true"},
      {{"--send", "-configFile", "c"}, FlagOutcome::kOk, "c||true"},
      {{"-send=false"}, FlagOutcome::kOk, "config.json||false"},
      {{"-send=1"}, FlagOutcome::kOk, "config.json||true"},
      {{"-send", "--"}, FlagOutcome::kOk, "config.json||true"},
      {{"-h"}, FlagOutcome::kHelp, ""},
      {{"-help"}, FlagOutcome::kHelp, ""},
      {{"--h"}, FlagOutcome::kHelp, ""},
      {{"-configFile=a", "-help"}, FlagOutcome::kHelp, ""},
      {{"-configFile"}, FlagOutcome::kError, "flag needs an argument: -configFile"},
      {{"-passwordFile"}, FlagOutcome::kError, "flag needs an argument: -passwordFile"},
      {{"-send=yes"}, FlagOutcome::kError, "invalid boolean value \"yes\" for -send: parse error"},
      {{"-send", "x"}, FlagOutcome::kError, "unexpected argument: x"},
      {{"-configfile=a"}, FlagOutcome::kError, "flag provided but not defined: -configfile"},
      {{"-x"}, FlagOutcome::kError, "flag provided but not defined: -x"},
      {{"---configFile=a"}, FlagOutcome::kError, "bad flag syntax: ---configFile=a"},
      {{"-=a"}, FlagOutcome::kError, "bad flag syntax: -=a"},
      {{"-"}, FlagOutcome::kError, "unexpected argument: -"},
      {{"a.json"}, FlagOutcome::kError, "unexpected argument: a.json"},
      {{"--", "a.json"}, FlagOutcome::kError, "unexpected argument: a.json"},
  };
  for (const Case& c : kCases) {
    ParsedFlags got = ParseFlags(c.args, kFlags);
    std::string where;
    for (std::string_view a : c.args) where += std::string(a) + " ";
    EXPECT_EQ(got.outcome, c.outcome) << where;
    if (c.outcome == FlagOutcome::kOk) {
      EXPECT_EQ(got.String("configFile") + "|" + got.String("passwordFile") + "|" +
                    (got.Bool("send") ? "true" : "false"),
                c.values_or_error)
          << where;
    } else if (c.outcome == FlagOutcome::kError) {
      EXPECT_EQ(got.error, c.values_or_error) << where;
    }
  }
}

TEST(ParseFlagsTest, GivenTellsADefaultFromAValueTyped) {
  const std::string_view kArgs[] = {"-configFile=config.json"};
  ParsedFlags got = ParseFlags(kArgs, kFlags);
  EXPECT_TRUE(got.Given("configFile"));
  EXPECT_FALSE(got.Given("passwordFile"));
  EXPECT_FALSE(got.Given("send"));
}

TEST(UsageTextTest, ListsEveryFlagByName) {
  EXPECT_EQ(UsageText("p", kFlags),
            "Usage of p:\n"
            "  -configFile string\n    \tThe name of the configuration file (default "
            "\"config.json\")\n"
            "  -passwordFile string\n    \tThe password file\n"
            "  -send\n    \tSend and exit\n");
}

}  // namespace
}  // namespace cmdline
