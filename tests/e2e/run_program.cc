#include "e2e/run_program.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace e2e {
namespace {

std::string FromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::vector<std::string> Launcher() {
  std::vector<std::string> words;
  std::istringstream in(FromEnv("KEL_E2E_LAUNCHER"));
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Starts a wineserver that stays after the last program ends. Without one,
// each program's run starts a server that inherits its pipes, and its output
// ends only seconds after the program. Once per test process; a server
// already running is kept.
void KeepWineWarm() {
  static const bool started = [] {
    return std::system("wineserver -p </dev/null >/dev/null 2>&1") != -1;
  }();
  (void)started;
}

Program Chosen(const char* variable, const char* linux_build) {
  std::string windows_build = FromEnv(variable);
  if (windows_build.empty()) return Program(linux_build);
  if (UnderWine()) KeepWineWarm();
  return Program(Launcher(), windows_build);
}

}  // namespace

Program CourierPath() { return Chosen("KEL_E2E_COURIER", KEL_COURIER_BIN); }
Program HarvesterPath() { return Chosen("KEL_E2E_HARVESTER", KEL_HARVESTER_BIN); }

bool WindowsPrograms() {
  return !FromEnv("KEL_E2E_COURIER").empty() || !FromEnv("KEL_E2E_HARVESTER").empty();
}

bool UnderWine() {
  std::vector<std::string> launcher = Launcher();
  return WindowsPrograms() && !launcher.empty() &&
         std::filesystem::path(launcher[0]).filename().string().starts_with("wine");
}

std::string ShownPath(std::string_view path) {
  std::string shown(path);
  if (WindowsPrograms()) {
    for (char& c : shown) {
      if (c == '/') c = '\\';
    }
  }
  return shown;
}

std::string RegexQuote(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace e2e
