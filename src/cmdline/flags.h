// The programs' one command-line flag, -configFile, parsed the usual way:
// "-configFile x", "-configFile=x", and the same with two dashes; "--" ends
// the flags; -h, -help and their two-dash forms ask for the usage listing.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cmdline {

inline constexpr char kConfigFlag[] = "configFile";
inline constexpr char kConfigDefault[] = "config.json";
inline constexpr char kConfigUsage[] = "The name of the configuration file";

enum class FlagOutcome { kOk, kHelp, kError };

struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::kOk;
  std::string configFileName = kConfigDefault;
  std::string error;  // set for kError, e.g. "flag provided but not defined: -x"
};

// Parses the arguments that follow the program name.
ParsedFlags ParseFlags(std::span<const std::string_view> args);

// The usage listing: the flag with its usage text and default.
std::string UsageText(std::string_view program);

// For the mains: returns the configuration file name, or writes the usage
// listing (after the error line, unless help was asked for) to standard
// error and ends the process with exit status 2.
std::string ConfigFileNameOrExit(int argc, char** argv, std::string_view program);

}  // namespace cmdline
