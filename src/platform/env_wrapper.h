// An Env that forwards every call to another one. Derive from it to change
// one behaviour, e.g. to make a write fail in a test.
#pragma once

#include "platform/env.h"

namespace platform {

// Holds a single pointer and no other state, so each method hands its arguments to the target and
// returns the target's result or error untouched. An override in a derived class is seen only by
// callers that go through the wrapper: what the target calls on itself stays inside the target.
// Since the target is any Env, wrappers can be stacked, the outermost being asked first.
class EnvWrapper : public Env {
 public:
  // The pointer is stored unchecked, and the first forwarded call dereferences it, so it must not
  // be null.
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Result<std::string> ReadFile(const std::filesystem::path& path) override {
    return target_->ReadFile(path);
  }
  Result<FileStatus> Stat(const std::filesystem::path& path) override {
    return target_->Stat(path);
  }
  Error Exists(const std::filesystem::path& path) override { return target_->Exists(path); }
  // The file comes straight from the target, so its Append and Close do not pass through here; to
  // make those fail, an override has to return a WritableFile of its own.
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path,
                                                  int mode) override {
    return target_->CreateNew(path, mode);
  }
  Result<std::unique_ptr<SequentialFile>> OpenSequential(
      const std::filesystem::path& path) override {
    return target_->OpenSequential(path);
  }
  Result<std::unique_ptr<WritableFile>> CreateTruncate(const std::filesystem::path& path) override {
    return target_->CreateTruncate(path);
  }
  Result<std::unique_ptr<WritableFile>> OpenAppend(const std::filesystem::path& path) override {
    return target_->OpenAppend(path);
  }
  Result<std::unique_ptr<ScratchFile>> CreateScratchFile(
      const std::filesystem::path& dir) override {
    return target_->CreateScratchFile(dir);
  }
  Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& path) override {
    return target_->ListDir(path);
  }
  Error CreateDir(const std::filesystem::path& path) override { return target_->CreateDir(path); }
  Error RemoveFile(const std::filesystem::path& path) override { return target_->RemoveFile(path); }
  Result<std::unique_ptr<FileLock>> LockFile(const std::filesystem::path& path,
                                             LockMode mode) override {
    return target_->LockFile(path, mode);
  }
  Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_->Rename(from, to);
  }
  // Forwarded separately from Rename: an override of one leaves the other reaching the target.
  Result<bool> RenameNoReplace(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    return target_->RenameNoReplace(from, to);
  }
  Error SyncDir(const std::filesystem::path& path) override { return target_->SyncDir(path); }
  Error RemoveAll(const std::filesystem::path& path) override { return target_->RemoveAll(path); }
  // A derived clock should override this together with NowLocal, or the two will disagree.
  int64_t NowUnixNanos() override { return target_->NowUnixNanos(); }
  CivilTime NowLocal() override { return target_->NowLocal(); }
  Result<int64_t> LocalToUnixSeconds(const CivilTime& t) override {
    return target_->LocalToUnixSeconds(t);
  }
  Error RandomBytes(void* buf, size_t n) override { return target_->RandomBytes(buf, n); }
  Result<std::string> ReadPasswordNoEcho() override { return target_->ReadPasswordNoEcho(); }
  bool StderrIsTerminal() override { return target_->StderrIsTerminal(); }
  int StderrColumns() override { return target_->StderrColumns(); }
  Error WriteStandardError(std::string_view text) override {
    return target_->WriteStandardError(text);
  }

 private:
  // Not owned: no destructor here deletes it, so it must outlive the wrapper.
  Env* target_;
};

}  // namespace platform
