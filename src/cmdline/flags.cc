#include "cmdline/flags.h"

#include <vector>

#include "platform/env.h"

namespace cmdline {
namespace {

ParsedFlags Fail(std::string error) {
  ParsedFlags out;
  out.outcome = FlagOutcome::kError;
  out.error = std::move(error);
  return out;
}

}  // namespace

ParsedFlags ParseFlags(std::span<const std::string_view> args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Fail("unexpected argument: " + std::string(args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') return Fail("unexpected argument: " + std::string(arg));
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = FlagOutcome::kHelp;
      return out;
    }
    if (name != kConfigFlag) return Fail("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    out.configFileName = std::string(value);
  }
  return out;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  text += "  -" + std::string(kConfigFlag) + " string\n";
  text += "    \t" + std::string(kConfigUsage) + " (default \"" + kConfigDefault + "\")\n";
  return text;
}

std::string ConfigFileNameOrExit(int argc, char** argv, std::string_view program) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedFlags parsed = ParseFlags(args);
  if (parsed.outcome == FlagOutcome::kOk) return parsed.configFileName;
  std::string text;
  if (parsed.outcome == FlagOutcome::kError) text = parsed.error + "\n";
  text += UsageText(program);
  platform::WriteStderr(text);
  platform::ExitNow(2);
}

}  // namespace cmdline
