#include "cmdline/flags.h"

#include <algorithm>
#include <iterator>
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

// The texts a boolean flag's value may take.
bool ParseBool(std::string_view text, bool* value) {
  constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
}

}  // namespace

std::string ParsedFlags::String(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

bool ParsedFlags::Bool(std::string_view name) const { return String(name) == "true"; }

bool ParsedFlags::Given(std::string_view name) const { return given.contains(name); }

ParsedFlags ParseFlags(std::span<const std::string_view> args, std::span<const FlagSpec> flags) {
  ParsedFlags out;
  for (const FlagSpec& f : flags) {
    out.values[std::string(f.name)] =
        f.kind == FlagKind::kBool ? "false" : std::string(f.default_value);
  }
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
    auto spec =
        std::find_if(flags.begin(), flags.end(), [&](const FlagSpec& f) { return f.name == name; });
    if (spec == flags.end()) {
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    std::string& slot = out.values[std::string(name)];
    if (spec->kind == FlagKind::kBool) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return Fail("invalid boolean value \"" + std::string(value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
      slot = on ? "true" : "false";
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + std::string(name));
        value = args[++i];
      }
      slot = std::string(value);
    }
    out.given.insert(std::string(name));
  }
  return out;
}

std::string UsageText(std::string_view program, std::span<const FlagSpec> flags) {
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec* f : sorted) {
    text += "  -" + std::string(f->name);
    if (f->kind == FlagKind::kString) text += " string";
    text += "\n    \t" + std::string(f->usage);
    if (f->kind == FlagKind::kString && !f->default_value.empty()) {
      text += " (default \"" + std::string(f->default_value) + "\")";
    }
    text += "\n";
  }
  return text;
}

ParsedFlags FlagsOrExit(int argc, char** argv, std::string_view program,
                        std::span<const FlagSpec> flags) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedFlags parsed = ParseFlags(args, flags);
  if (parsed.outcome == FlagOutcome::kOk) return parsed;
  ExitWithUsage(program, flags, parsed.outcome == FlagOutcome::kError ? parsed.error : "");
}

void ExitWithUsage(std::string_view program, std::span<const FlagSpec> flags,
                   std::string_view error) {
  std::string text;
  if (!error.empty()) {
    text = error;
    text += '\n';
  }
  text += UsageText(program, flags);
  platform::WriteStderr(text);
  platform::ExitNow(2);
}

}  // namespace cmdline
