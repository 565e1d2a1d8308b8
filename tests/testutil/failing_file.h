// Files that fail part-way, as a full disk or a failing drive does, and an
// Env whose new files fail so: for tests of what a failed read or write
// leaves behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/env.h"
#include "platform/env_wrapper.h"

namespace testutil {

// Takes the first good_appends appends, then fails every append like a full
// disk (nothing of the failed data is written).
class FailingWriteFile : public platform::WritableFile {
 public:
  FailingWriteFile(std::unique_ptr<platform::WritableFile> file, size_t good_appends,
                   std::string name = "file")
      : file_(std::move(file)), good_appends_(good_appends), name_(std::move(name)) {}

  base::Error Append(std::string_view data) override {
    if (appends_ == good_appends_)
      return base::Error("write " + name_ + ": No space left on device", base::ErrorKind::kIO);
    ++appends_;
    return file_->Append(data);
  }
  base::Error Flush() override { return file_->Flush(); }
  base::Error Sync() override { return file_->Sync(); }
  base::Error Close() override { return file_->Close(); }

 private:
  std::unique_ptr<platform::WritableFile> file_;
  size_t good_appends_;
  size_t appends_ = 0;
  std::string name_;
};

// Gives the first good_bytes bytes of the file, then fails every read as a
// failing drive does.
class FailingReadFile : public platform::SequentialFile {
 public:
  FailingReadFile(std::unique_ptr<platform::SequentialFile> file, size_t good_bytes,
                  std::string name = "file")
      : file_(std::move(file)), left_(good_bytes), name_(std::move(name)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0)
      return {0, base::Error("read " + name_ + ": Input/output error", base::ErrorKind::kIO)};
    auto got = file_->Read(buf, n < left_ ? n : left_);
    if (got.err.ok()) left_ -= got.value;
    return got;
  }

 private:
  std::unique_ptr<platform::SequentialFile> file_;
  size_t left_;
  std::string name_;
};

// The real Env but for the files it creates (CreateTruncate), which take
// every append and fail every flush, as a full disk does: nothing written
// to them reaches the disk.
class FullDiskEnv : public platform::EnvWrapper {
 public:
  FullDiskEnv() : EnvWrapper(platform::Env::Default()) {}

  class File : public platform::WritableFile {
   public:
    base::Error Append(std::string_view) override { return base::Error(); }
    base::Error Flush() override {
      return base::Error("write: No space left on device", base::ErrorKind::kIO);
    }
    base::Error Sync() override { return Flush(); }
    base::Error Close() override { return base::Error(); }
  };

  base::Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(
      const std::filesystem::path&) override {
    return {std::make_unique<File>(), base::Error()};
  }
};

}  // namespace testutil
