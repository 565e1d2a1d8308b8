// Runs a built program as an operator would: in a working directory, with
// typed input on standard input, capturing what it prints and how it ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::string& input);

inline const char* CourierPath() { return KEL_COURIER_BIN; }
inline const char* HarvesterPath() { return KEL_HARVESTER_BIN; }

}  // namespace e2e
