// Command-line flags, parsed the usual way: each program declares its flags
// (FlagSpec), string flags as "-name x", "-name=x" and the same with two
// dashes, boolean flags as "-name" alone or "-name=true|false"; "--" ends the
// flags; -h, -help and their two-dash forms ask for the usage listing, which
// lists every declared flag.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace cmdline {

// -configFile, which both programs declare.
inline constexpr char kConfigFlag[] = "configFile";
inline constexpr char kConfigDefault[] = "config.json";
inline constexpr char kConfigUsage[] = "The name of the configuration file";

enum class FlagKind {
  kString,  // takes a value
  kBool,    // takes none; given means true
};

struct FlagSpec {
  std::string_view name;  // without the dash
  FlagKind kind = FlagKind::kString;
  std::string_view usage;
  // The value of a string flag that is not given; listed when not empty.
  std::string_view default_value = "";
};

// The configuration file flag with its default and usage text.
inline constexpr FlagSpec kConfigFileFlag{kConfigFlag, FlagKind::kString, kConfigUsage,
                                          kConfigDefault};

// -version, which both programs declare: the program prints its name and
// version ("courier 1.0.0") and exits with status 0.
inline constexpr char kVersionFlagName[] = "version";
inline constexpr FlagSpec kVersionFlag{kVersionFlagName, FlagKind::kBool,
                                       "Print the program's name and version and exit"};

enum class FlagOutcome { kOk, kHelp, kError };

struct ParsedFlags {
  FlagOutcome outcome = FlagOutcome::kOk;
  std::string error;  // set for kError, e.g. "flag provided but not defined: -x"
  // Every declared flag by name: a string flag's value (its default when not
  // given), a boolean's "true" or "false".
  std::map<std::string, std::string, std::less<>> values;
  // The flags given on the command line.
  std::set<std::string, std::less<>> given;

  // The value of a declared string flag; empty for an undeclared name.
  std::string String(std::string_view name) const;
  // True when the declared boolean flag was set.
  bool Bool(std::string_view name) const;
  // True when the flag appeared on the command line.
  bool Given(std::string_view name) const;
};

// Parses the arguments that follow the program name against the declared
// flags.
ParsedFlags ParseFlags(std::span<const std::string_view> args, std::span<const FlagSpec> flags);

// The usage listing: each declared flag, in the order of their names, with
// its usage text and, for a string flag, its default.
std::string UsageText(std::string_view program, std::span<const FlagSpec> flags);

// For the mains: returns the parsed flags, or writes the usage listing (after
// the error line, unless help was asked for) to standard error and ends the
// process with exit status 2.
ParsedFlags FlagsOrExit(int argc, char** argv, std::string_view program,
                        std::span<const FlagSpec> flags);

// Writes error (when not empty) and the usage listing to standard error and
// ends the process with exit status 2: for flags that parse but do not go
// together.
[[noreturn]] void ExitWithUsage(std::string_view program, std::span<const FlagSpec> flags,
                                std::string_view error);

}  // namespace cmdline
