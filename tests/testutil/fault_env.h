// An Env over the real one that can make single steps of a durable write
// fail, and counts what was replaced: for tests of what a failure leaves
// behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env_wrapper.h"

namespace testutil {

class FaultEnv : public platform::EnvWrapper {
 public:
  // A step that can be made to fail; each fails the file operations whose
  // target is named target_name (any file when empty).
  enum class Fault {
    kNone,
    kWriteHalfway,  // writing a new file fails after half of its data
    kSync,          // flushing a new file to disk fails
    kRename,        // renaming over the target fails
    kSyncDir,       // flushing the directory after the rename fails
  };

  FaultEnv() : EnvWrapper(platform::Env::Default()) {}

  Fault fault = Fault::kNone;
  // Files are matched by their final name; a temporary file counts as its
  // final file ("file.json.0123456789abcdef.tmp" as "file.json").
  std::string target_name;
  // Renames that replaced a file matching target_name.
  int renames = 0;

  base::Result<std::unique_ptr<platform::WritableFile>> CreateNew(const std::filesystem::path& path,
                                                                  int mode) override {
    auto created = EnvWrapper::CreateNew(path, mode);
    if (!created.err.ok() || !Targets(path) ||
        (fault != Fault::kWriteHalfway && fault != Fault::kSync)) {
      return created;
    }
    return {std::make_unique<FaultyFile>(std::move(created.value), fault, path.string()),
            base::Error()};
  }

  base::Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!Targets(to)) return EnvWrapper::Rename(from, to);
    if (fault == Fault::kRename) {
      return base::Error("rename " + from.string() + ": injected failure", base::ErrorKind::kIO);
    }
    base::Error err = EnvWrapper::Rename(from, to);
    if (err.ok()) ++renames;
    return err;
  }

  base::Error SyncDir(const std::filesystem::path& path) override {
    if (fault == Fault::kSyncDir)
      return base::Error("sync " + path.string() + ": injected failure", base::ErrorKind::kIO);
    return EnvWrapper::SyncDir(path);
  }

 private:
  bool Targets(const std::filesystem::path& path) const {
    if (target_name.empty()) return true;
    std::string name = path.filename().string();
    return name == target_name || name.starts_with(target_name + ".");
  }

  // Fails its write half-way through, or its flush to disk.
  class FaultyFile : public platform::WritableFile {
   public:
    FaultyFile(std::unique_ptr<platform::WritableFile> file, Fault fault, std::string name)
        : file_(std::move(file)), fault_(fault), name_(std::move(name)) {}
    base::Error Append(std::string_view data) override {
      if (fault_ == Fault::kWriteHalfway) {
        (void)file_->Append(data.substr(0, data.size() / 2));
        (void)file_->Flush();
        return base::Error("write " + name_ + ": no space left on device", base::ErrorKind::kIO);
      }
      return file_->Append(data);
    }
    base::Error Flush() override { return file_->Flush(); }
    base::Error Sync() override {
      if (fault_ == Fault::kSync)
        return base::Error("sync " + name_ + ": injected failure", base::ErrorKind::kIO);
      return file_->Sync();
    }
    base::Error Close() override { return file_->Close(); }

   private:
    std::unique_ptr<platform::WritableFile> file_;
    Fault fault_;
    std::string name_;
  };
};

}  // namespace testutil
