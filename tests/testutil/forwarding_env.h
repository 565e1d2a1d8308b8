// An Env that passes every call on to another one. Tests derive from it and
// override the one call whose result they must control (the clock, a file
// that fails to write).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace testutil {

class ForwardingEnv : public platform::Env {
 public:
  explicit ForwardingEnv(platform::Env* target = platform::Env::Default()) : target_(target) {}

  using Error = base::Error;
  template <typename T>
  using Result = base::Result<T>;
  using Path = std::filesystem::path;

  Result<std::string> ReadFile(const Path& path) override { return target_->ReadFile(path); }
  Error Exists(const Path& path) override { return target_->Exists(path); }
  Error CreateExclusive(const Path& path, std::string_view data, int mode) override {
    return target_->CreateExclusive(path, data, mode);
  }
  Error ReplaceDurably(const Path& path, std::string_view data, int mode) override {
    return target_->ReplaceDurably(path, data, mode);
  }
  Result<std::unique_ptr<platform::SequentialFile>> OpenSequential(const Path& path) override {
    return target_->OpenSequential(path);
  }
  Result<std::unique_ptr<platform::WritableFile>> CreateTruncate(const Path& path) override {
    return target_->CreateTruncate(path);
  }
  Result<std::vector<platform::DirEntry>> ListDir(const Path& path) override {
    return target_->ListDir(path);
  }
  Error CreateDir(const Path& path) override { return target_->CreateDir(path); }
  Error Rename(const Path& from, const Path& to) override { return target_->Rename(from, to); }
  Error RemoveAll(const Path& path) override { return target_->RemoveAll(path); }
  int64_t NowUnixNanos() override { return target_->NowUnixNanos(); }
  platform::CivilTime NowLocal() override { return target_->NowLocal(); }
  Result<int64_t> LocalToUnixSeconds(const platform::CivilTime& t) override {
    return target_->LocalToUnixSeconds(t);
  }
  Error RandomBytes(void* buf, size_t n) override { return target_->RandomBytes(buf, n); }
  Result<std::string> ReadPasswordNoEcho() override { return target_->ReadPasswordNoEcho(); }

 protected:
  platform::Env* target() const { return target_; }

 private:
  platform::Env* target_;
};

}  // namespace testutil
