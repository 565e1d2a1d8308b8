// An Env that serves every file from memory and keeps the paths it was asked
// to read: for tests of which files a step reads, through which Env, and
// what it refuses before reading.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "platform/env_wrapper.h"
#include "testutil/memory_input.h"

namespace testutil {

// The real Env but for reading files: whatever the path, ReadFile and
// OpenSequential give content and Stat tells status, and each path read or
// opened is added to opened, in order.
class MemoryFileEnv : public platform::EnvWrapper {
 public:
  explicit MemoryFileEnv(std::string file_content)
      : EnvWrapper(platform::Env::Default()), content(std::move(file_content)) {}

  base::Result<std::string> ReadFile(const std::filesystem::path& path) override {
    opened.push_back(path.string());
    return {content, base::Error()};
  }
  base::Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(
      const std::filesystem::path& path) override {
    opened.push_back(path.string());
    return {std::make_unique<MemoryInput>(content), base::Error()};
  }
  base::Result<platform::FileStatus> Stat(const std::filesystem::path&) override {
    return {status, base::Error()};
  }

  std::string content;
  platform::FileStatus status = {.is_regular_file = true, .permission_bits = 0600};
  std::vector<std::string> opened;
};

}  // namespace testutil
