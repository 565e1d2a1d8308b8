/*
 * Makes uniquely named scratch directories for tests and offers helpers to read, write and list
 * what is in them; a failed open or write there ends the whole process through abort.
 */
#include "testutil/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace testutil {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("kel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // False without an error when the name is already taken, so path_ is only ever a directory
    // made here, which the destructor may delete.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  std::fprintf(stderr, "cannot create a temporary directory\n");
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrDie(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    std::abort();
  }
  std::ostringstream ss;
  // An empty file sets failbit on ss, not in, and yields "".
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::abort();
  }
}

std::set<std::string> Names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // Not recursive; throws when dir cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

int PermissionBits(const std::filesystem::path& path) {
  // Follows symbolic links; 0777 drops the set-id and sticky bits, so 04755 gives 0755.
  return static_cast<int>(std::filesystem::status(path).permissions() &
                          std::filesystem::perms::mask) &
         0777;
}

int PermissionBitsFor(int mode) {
#ifdef _WIN32
  // 0600 gives 0666, 0400 gives 0444.
  return (mode & 0200) ? 0666 : 0444;
#else
  return mode;
#endif
}

}  // namespace testutil
