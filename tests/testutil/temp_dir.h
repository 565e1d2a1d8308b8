// A fresh directory under the system's temporary folder, removed with
// everything beneath it when the object goes away.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests; they fail the calling test on error.
std::string ReadFileOrDie(const std::filesystem::path& path);
void WriteFileOrDie(const std::filesystem::path& path, std::string_view data);

// The names of the entries of dir.
std::set<std::string> Names(const std::filesystem::path& dir);

// The permission bits of path (mode & 0777) as the C++ library reports them.
int PermissionBits(const std::filesystem::path& path);

// What PermissionBits reports for a file the platform layer created with
// mode: mode itself on POSIX. Windows has no permission bits (its access
// lists are tested in src/platform/env_win32_test.cc); its C library shows
// the read-only attribute, set for a mode without the owner's write bit, as
// 0444, and 0666 otherwise.
int PermissionBitsFor(int mode);

}  // namespace testutil
